#include "ctl/archiveaudit.h"

#include "archive_db/oledate.h"
#include "ctl/eventscan.h"
#include "ctl/installation.h"
#include "platform/drivemap.h"
#include "platform/fileops.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>

#include <cstring>

namespace {

const QString kDayFolderFormat = QStringLiteral("yyyy_MM_dd");

// A file is known by a 64-bit digest of its real path: a million rows stay a few megabytes.
// Two paths sharing a digest only make an orphan look named, which keeps it.
quint64 digest(const QString& path)
{
    const QByteArray hash = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5);
    quint64 value = 0;
    std::memcpy(&value, hash.constData(), sizeof value);
    return value;
}

// A row's ID as JSON: the integer it is, or null with the text as stored beside it.
void putId(QJsonObject& entry, const QVariant& id)
{
    const int type = id.userType();
    if (type == QMetaType::LongLong || type == QMetaType::Int) {
        entry[QStringLiteral("id")] = id.toLongLong();
    } else {
        entry[QStringLiteral("id")] = QJsonValue();
        entry[QStringLiteral("id_text")] = id.isNull() ? QStringLiteral("NULL") : id.toString();
    }
}

// The archive folders by real path: rows that differ only in letter case or reach the same
// folder through a link are one folder on disk.
void resolveFolders(const Installation& installation, ArchiveAudit& audit,
                    QHash<qint32, QString>& realOfRow)
{
    for (const ArchiveFolderRecord& row : installation.folders()) {
        const QString local = platform::toLocalPath(row.path);
        const QString real = local.isNull() ? QString() : platform::realPath(local);
        if (real.isNull()) {
            audit.unresolved.append(QJsonObject{
                {QStringLiteral("path"), row.path},
                {QStringLiteral("local"), local.isNull() ? QJsonValue() : QJsonValue(local)}});
            continue;
        }
        AuditedFolder& folder = audit.folders[real];
        folder.real = real;
        if (!folder.texts.contains(row.path)) {
            folder.texts.append(row.path);
        }
        const QString camera = installation.cameraNames().value(row.gIndex);
        if (!camera.isEmpty() && !folder.cameras.contains(camera)) {
            folder.cameras.append(camera);
        }
        folder.root = row.path.section(QLatin1Char('\\'), 0, 0);
        realOfRow.insert(row.id, real);
    }
}

// Every row's file by real path, into `named`; rows whose file is not there are dangling.
bool findDangling(const Installation& installation, const QHash<qint32, QString>& realOfRow,
                  ArchiveAudit& audit, QSet<quint64>& named)
{
    QHash<QString, QString> realDays;  // day folder text -> real path, or null
    QHash<QString, bool> missingDays;
    const QHash<qint32, QString>& folderPaths = installation.folderPaths();
    return scanEvents(
        [&](const EventRow& row) {
            const auto path = folderPaths.constFind(row.pathId);
            const QDateTime start =
                isNumber(row.startTime) ? fromOleDate(row.startTime.toDouble()) : QDateTime();
            if (path == folderPaths.constEnd() || !start.isValid() || row.fileName.isEmpty()) {
                ++audit.rowsWithoutPlace;
                return;
            }
            const QString dayText = *path + start.toString(kDayFolderFormat);
            auto cached = realDays.constFind(dayText);
            if (cached == realDays.constEnd()) {
                bool missing = false;
                const QString local = platform::toLocalPath(dayText);
                const QString real =
                    local.isNull() ? QString() : platform::realPath(local, &missing);
                missingDays.insert(dayText, missing);
                cached = realDays.insert(dayText, real);
            }
            const QString folderReal = realOfRow.value(row.pathId);
            bool exists = false;
            if (!cached->isNull()) {
                const QString file = childPath(*cached, row.fileName);
                named.insert(digest(file));
                const QFileInfo info(file);
                exists = info.exists() || info.isSymLink();
            } else if (!missingDays.value(dayText)) {
                ++audit.rowsWithoutPlace;  // no local form, or a day folder that cannot be resolved
                return;
            }
            if (!exists && !folderReal.isNull()) {
                AuditedFolder& folder = audit.folders[folderReal];
                QJsonObject entry{
                    {QStringLiteral("path"), dayText + QLatin1Char('\\') + row.fileName},
                    {QStringLiteral("bytes"), row.fileSize},
                    {QStringLiteral("protected"), row.isProtected}};
                putId(entry, row.id);
                folder.dangling.append(entry);
                folder.danglingBytes += qMax<qint64>(0, row.fileSize);
            }
        },
        &audit.error);
}

// Files on disk: only inside day folders ("yyyy_MM_dd", real folders, not links) of each
// archive folder.
void findOrphans(ArchiveAudit& audit, const QSet<quint64>& named, int olderThanDays,
                 const QDateTime& now)
{
    static const QRegularExpression dayPattern(QStringLiteral("^\\d{4}_\\d{2}_\\d{2}$"));
    for (AuditedFolder& folder : audit.folders) {
        const QFileInfoList days =
            QDir(folder.real)
                .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        for (const QFileInfo& dayInfo : days) {
            if (dayInfo.isSymLink() || !dayPattern.match(dayInfo.fileName()).hasMatch() ||
                !QDate::fromString(dayInfo.fileName(), kDayFolderFormat).isValid()) {
                continue;
            }
            const QString day = dayInfo.fileName();
            const QString dayFolder = childPath(folder.real, day);
            const QFileInfoList files = QDir(dayFolder).entryInfoList(
                QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
            for (const QFileInfo& info : files) {
                if (info.isDir() && !info.isSymLink()) {
                    continue;
                }
                ++folder.files;
                const QString file = childPath(dayFolder, info.fileName());
                if (named.contains(digest(file))) {
                    continue;
                }
                // A link's time is its target's; a dangling link has none and is judged.
                const QDateTime modified = info.lastModified();
                if (modified.isValid() &&
                    modified.msecsTo(now) < qint64(olderThanDays) * 86400000) {
                    ++folder.young;
                    continue;
                }
                Orphan orphan;
                orphan.file = file;
                orphan.dayFolder = dayFolder;
                orphan.day = day;
                orphan.link = info.isSymLink();
                orphan.bytes = orphan.link ? 0 : info.size();
                orphan.text = folder.texts.value(0) + day + QLatin1Char('\\') + info.fileName();
                folder.orphans.append(orphan);
            }
        }
    }
}

}  // namespace

QString childPath(const QString& parent, const QString& name)
{
    return parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
}

ArchiveAudit auditArchive(const Installation& installation, int olderThanDays, const QDateTime& now)
{
    ArchiveAudit audit;
    QHash<qint32, QString> realOfRow;  // VideoArchive.ID -> real path
    resolveFolders(installation, audit, realOfRow);
    QSet<quint64> named;
    if (!findDangling(installation, realOfRow, audit, named)) {
        return audit;
    }
    findOrphans(audit, named, olderThanDays, now);
    return audit;
}
