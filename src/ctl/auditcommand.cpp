#include "ctl/auditcommand.h"

#include "archive_db/oledate.h"
#include "ctl/eventscan.h"
#include "ctl/installation.h"
#include "ctl/texttable.h"
#include "platform/drivemap.h"
#include "platform/fileops.h"
#include "zv_util/log.h"
#include "zv_util/zarellog.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include <cstring>

namespace {

const QString kDayFolderFormat = QStringLiteral("yyyy_MM_dd");
constexpr double kRefusalShare = 0.10;
constexpr int kNamesPerLookup = 400;
constexpr int kListedPerFolder = 20;  // in the text form; the JSON lists all

// A file is known by a 64-bit digest of its real path: a million rows stay a few megabytes.
// Two paths sharing a digest only make an orphan look named, which keeps it.
quint64 digest(const QString& path)
{
    const QByteArray hash = QCryptographicHash::hash(path.toUtf8(), QCryptographicHash::Md5);
    quint64 value = 0;
    std::memcpy(&value, hash.constData(), sizeof value);
    return value;
}

bool isNumber(const QVariant& value)
{
    const int type = value.userType();
    return type == QMetaType::Double || type == QMetaType::LongLong || type == QMetaType::Int;
}

QString childOf(const QString& parent, const QString& name)
{
    return parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
}

struct Orphan
{
    QString file;      // local path below the real day folder
    QString dayFolder; // real local path
    QString day;
    QString text;      // Windows text, for the log
    qint64 bytes = 0;
    bool link = false;
};

struct Folder
{
    QString real;          // real local path
    QStringList texts;     // the VideoArchive paths that resolve to it
    QStringList cameras;   // names of the cameras of those rows
    QString root;
    int files = 0;
    int young = 0;
    QVector<Orphan> orphans;
    QJsonArray dangling;
    double danglingBytes = 0;
};

// Whether any row of VideoEvents names one of `names` (any folder): such a file is kept.
QSet<QString> namesInUse(const QStringList& names, QString* error)
{
    QSet<QString> used;
    for (int from = 0; from < names.size(); from += kNamesPerLookup) {
        const QStringList chunk = names.mid(from, kNamesPerLookup);
        QStringList marks;
        for (int i = 0; i < chunk.size(); ++i) {
            marks.append(QStringLiteral("?"));
        }
        QSqlQuery query(QSqlDatabase::database());
        query.setForwardOnly(true);
        query.prepare(QStringLiteral("SELECT DISTINCT FileName FROM VideoEvents WHERE FileName IN (") +
                      marks.join(QLatin1Char(',')) + QLatin1Char(')'));
        for (const QString& name : chunk) {
            query.addBindValue(name);
        }
        if (!query.exec()) {
            *error = query.lastError().text();
            return used;
        }
        while (query.next()) {
            used.insert(query.value(0).toString());
        }
        query.finish();
    }
    return used;
}

}  // namespace

QJsonObject auditReport(Installation& installation, const AuditOptions& options, int* exitCode)
{
    QJsonObject report;
    const QDateTime now = QDateTime::currentDateTime();
    static const QRegularExpression dayPattern(QStringLiteral("^\\d{4}_\\d{2}_\\d{2}$"));

    // The archive folders by real path: rows that differ only in letter case or reach the same
    // folder through a link are one folder on disk.
    QMap<QString, Folder> folders;
    QHash<qint32, QString> realOfRow;  // VideoArchive.ID -> real path
    QJsonArray unresolved;
    for (const ArchiveFolderRecord& row : installation.folders()) {
        const QString local = platform::toLocalPath(row.path);
        const QString real = local.isNull() ? QString() : platform::realPath(local);
        if (real.isNull()) {
            unresolved.append(QJsonObject{{QStringLiteral("path"), row.path},
                                          {QStringLiteral("local"), local}});
            continue;
        }
        Folder& folder = folders[real];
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

    // Every row's file by real path; rows whose file is not there are dangling.
    QSet<quint64> named;
    QHash<QString, QString> realDays;  // day folder text -> real path, or null
    QHash<QString, bool> missingDays;
    int rowsWithoutPlace = 0;
    QString scanError;
    const QHash<qint32, QString>& folderPaths = installation.folderPaths();
    const bool scanned = scanEvents(
        [&](const EventRow& row) {
            const auto path = folderPaths.constFind(row.pathId);
            const QDateTime start =
                isNumber(row.startTime) ? fromOleDate(row.startTime.toDouble()) : QDateTime();
            if (path == folderPaths.constEnd() || !start.isValid() || row.fileName.isEmpty()) {
                ++rowsWithoutPlace;
                return;
            }
            const QString dayText = *path + start.toString(kDayFolderFormat);
            auto cached = realDays.constFind(dayText);
            if (cached == realDays.constEnd()) {
                bool missing = false;
                const QString local = platform::toLocalPath(dayText);
                const QString real = local.isNull() ? QString() : platform::realPath(local, &missing);
                missingDays.insert(dayText, missing);
                cached = realDays.insert(dayText, real);
            }
            const QString folderReal = realOfRow.value(row.pathId);
            QString file;
            bool exists = false;
            if (!cached->isNull()) {
                file = childOf(*cached, row.fileName);
                named.insert(digest(file));
                const QFileInfo info(file);
                exists = info.exists() || info.isSymLink();
            } else if (!missingDays.value(dayText)) {
                ++rowsWithoutPlace;  // no local form, or a day folder that cannot be resolved
                return;
            }
            if (!exists && !folderReal.isNull()) {
                Folder& folder = folders[folderReal];
                folder.dangling.append(QJsonObject{
                    {QStringLiteral("id"), row.id.toString()},
                    {QStringLiteral("path"), dayText + QLatin1Char('\\') + row.fileName},
                    {QStringLiteral("bytes"), double(row.fileSize)},
                    {QStringLiteral("protected"), row.isProtected}});
                folder.danglingBytes += double(qMax<qint64>(0, row.fileSize));
            }
        },
        &scanError);
    if (!scanned) {
        report[QStringLiteral("error")] =
            QStringLiteral("VideoEvents could not be read: %1; nothing is judged").arg(scanError);
        *exitCode = 1;
        return report;
    }

    // Files on disk: only inside day folders ("yyyy_MM_dd", real folders, not links) of each
    // archive folder.
    for (Folder& folder : folders) {
        const QFileInfoList days =
            QDir(folder.real).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        for (const QFileInfo& dayInfo : days) {
            if (dayInfo.isSymLink() || !dayPattern.match(dayInfo.fileName()).hasMatch() ||
                !QDate::fromString(dayInfo.fileName(), kDayFolderFormat).isValid()) {
                continue;
            }
            const QString day = dayInfo.fileName();
            const QString dayFolder = childOf(folder.real, day);
            const QFileInfoList files = QDir(dayFolder).entryInfoList(
                QDir::Files | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
            for (const QFileInfo& info : files) {
                if (info.isDir() && !info.isSymLink()) {
                    continue;
                }
                ++folder.files;
                const QString file = childOf(dayFolder, info.fileName());
                if (named.contains(digest(file))) {
                    continue;
                }
                // A link's time is its target's; a dangling link has none and is judged.
                const QDateTime modified = info.lastModified();
                if (modified.isValid() &&
                    modified.msecsTo(now) < qint64(options.olderThanDays) * 86400000) {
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

    // The refusal: removing many files at once is more likely a wrong configuration (a folder
    // row that names another recorder's folder, a restored database) than debris.
    QStringList overLimit;
    for (const Folder& folder : qAsConst(folders)) {
        if (!folder.orphans.isEmpty() && folder.orphans.size() > kRefusalShare * folder.files) {
            overLimit.append(QStringLiteral("%1: %2 orphans of %3 files")
                                 .arg(folder.texts.join(QStringLiteral(", ")))
                                 .arg(folder.orphans.size())
                                 .arg(folder.files));
        }
    }

    int removed = 0;
    int kept = 0;
    QJsonArray removalNotes;
    if (options.removeOrphans && !overLimit.isEmpty() && !options.force) {
        report[QStringLiteral("refused")] =
            QStringLiteral("nothing removed: orphans exceed 10% of the files of %1 (--force "
                           "removes them anyway)")
                .arg(overLimit.join(QStringLiteral("; ")));
    } else if (options.removeOrphans) {
        QStringList names;
        for (const Folder& folder : qAsConst(folders)) {
            for (const Orphan& orphan : folder.orphans) {
                names.append(QFileInfo(orphan.file).fileName());
            }
        }
        QString lookupError;
        const QSet<QString> inUse = namesInUse(names, &lookupError);
        if (!lookupError.isEmpty()) {
            report[QStringLiteral("refused")] =
                QStringLiteral("nothing removed: the rows naming the orphans' names could not be "
                               "looked up: %1")
                    .arg(lookupError);
        } else {
            const QString logFolder = installation.localInstallFolder();
            zv_util::globalLog.reset(new zv_util::ZarelLog(L"Tidewell", logFolder.toStdWString(),
                                                           L"tidewellctl", 3, true));
            zv_util::logInfo("tidewellctl audit --remove-orphans%s, files older than %d days",
                             options.force ? " --force" : "", options.olderThanDays);
            for (Folder& folder : folders) {
                for (const Orphan& orphan : folder.orphans) {
                    const QString name = QFileInfo(orphan.file).fileName();
                    QString refusal;
                    if (name.isEmpty() || name.contains(QLatin1Char('/')) ||
                        name == QLatin1String("..") || name == QLatin1String(".")) {
                        refusal = QStringLiteral("its name is not a plain file name");
                    } else if (inUse.contains(name)) {
                        refusal = QStringLiteral("a row names a file of that name");
                    } else if (platform::realPath(orphan.dayFolder) !=
                               childOf(platform::realPath(folder.real), orphan.day)) {
                        refusal = QStringLiteral("its day folder is not inside its archive folder");
                    }
                    const QByteArray text = orphan.text.toUtf8();
                    if (!refusal.isEmpty()) {
                        ++kept;
                        zv_util::logError("tidewellctl audit kept the orphan %s, %s",
                                          text.constData(), refusal.toUtf8().constData());
                        removalNotes.append(orphan.text + QStringLiteral(" kept: ") + refusal);
                        continue;
                    }
                    if (platform::removeFileOrLink(orphan.file)) {
                        ++removed;
                        zv_util::logInfo("tidewellctl audit removed the orphan %s%s (%lld bytes)",
                                         text.constData(), orphan.link ? " (a link)" : "",
                                         static_cast<long long>(orphan.bytes));
                    } else {
                        ++kept;
                        zv_util::logError("tidewellctl audit could not remove the orphan %s",
                                          text.constData());
                        removalNotes.append(orphan.text + QStringLiteral(" could not be removed"));
                    }
                }
            }
            zv_util::logInfo("tidewellctl audit removed %d orphans, kept %d", removed, kept);
            zv_util::globalLog.reset();
        }
    }

    QJsonArray folderList;
    QMap<QString, QJsonObject> drives;
    int orphanCount = 0;
    int danglingCount = 0;
    for (const Folder& folder : qAsConst(folders)) {
        QJsonArray orphans;
        double orphanBytes = 0;
        for (const Orphan& orphan : folder.orphans) {
            orphans.append(QJsonObject{{QStringLiteral("path"), orphan.text},
                                       {QStringLiteral("local"), orphan.file},
                                       {QStringLiteral("bytes"), double(orphan.bytes)},
                                       {QStringLiteral("link"), orphan.link}});
            orphanBytes += double(orphan.bytes);
        }
        orphanCount += folder.orphans.size();
        danglingCount += folder.dangling.size();
        folderList.append(QJsonObject{
            {QStringLiteral("folders"), QJsonArray::fromStringList(folder.texts)},
            {QStringLiteral("local"), folder.real},
            {QStringLiteral("cameras"), QJsonArray::fromStringList(folder.cameras)},
            {QStringLiteral("drive"), folder.root},
            {QStringLiteral("files"), folder.files},
            {QStringLiteral("young_files_not_judged"), folder.young},
            {QStringLiteral("orphans"), orphans},
            {QStringLiteral("orphan_bytes"), orphanBytes},
            {QStringLiteral("dangling"), folder.dangling},
            {QStringLiteral("dangling_bytes"), folder.danglingBytes},
        });
        QJsonObject& drive = drives[folder.root];
        drive[QStringLiteral("drive")] = folder.root;
        drive[QStringLiteral("orphans")] = drive.value(QStringLiteral("orphans")).toInt() + folder.orphans.size();
        drive[QStringLiteral("orphan_bytes")] = drive.value(QStringLiteral("orphan_bytes")).toDouble() + orphanBytes;
        drive[QStringLiteral("dangling")] = drive.value(QStringLiteral("dangling")).toInt() + folder.dangling.size();
        drive[QStringLiteral("dangling_bytes")] =
            drive.value(QStringLiteral("dangling_bytes")).toDouble() + folder.danglingBytes;
    }
    QJsonArray driveList;
    for (const QJsonObject& drive : qAsConst(drives)) {
        driveList.append(drive);
    }
    report[QStringLiteral("older_than_days")] = options.olderThanDays;
    report[QStringLiteral("archive_folders")] = folderList;
    report[QStringLiteral("drives")] = driveList;
    report[QStringLiteral("unresolved_folders")] = unresolved;
    report[QStringLiteral("rows_without_a_place")] = rowsWithoutPlace;
    report[QStringLiteral("orphans")] = orphanCount;
    report[QStringLiteral("dangling")] = danglingCount;
    report[QStringLiteral("over_10_percent")] = QJsonArray::fromStringList(overLimit);
    if (options.removeOrphans) {
        report[QStringLiteral("removed")] = removed;
        report[QStringLiteral("kept")] = kept;
        report[QStringLiteral("removal_notes")] = removalNotes;
    }
    const bool orphansLeft = orphanCount > removed;
    *exitCode = (orphansLeft || danglingCount > 0) ? 1 : 0;
    return report;
}

QString auditText(const QJsonObject& report)
{
    if (report.contains(QStringLiteral("error"))) {
        return report.value(QStringLiteral("error")).toString() + QLatin1Char('\n');
    }
    QString text = QStringLiteral("Audit of the archive folders (files modified in the last %1 days are not judged)\n\n")
                       .arg(report.value(QStringLiteral("older_than_days")).toInt());
    QVector<QStringList> rows{{QStringLiteral("Archive folder"), QStringLiteral("Cameras"),
                               QStringLiteral("Files"), QStringLiteral("Young"),
                               QStringLiteral("Orphans"), QStringLiteral("Orphan size"),
                               QStringLiteral("Dangling rows"), QStringLiteral("Dangling size")}};
    QString details;
    for (const QJsonValue& value : report.value(QStringLiteral("archive_folders")).toArray()) {
        const QJsonObject f = value.toObject();
        QStringList names;
        for (const QJsonValue& n : f.value(QStringLiteral("folders")).toArray()) {
            names.append(n.toString());
        }
        QStringList cameras;
        for (const QJsonValue& n : f.value(QStringLiteral("cameras")).toArray()) {
            cameras.append(n.toString());
        }
        const QJsonArray orphans = f.value(QStringLiteral("orphans")).toArray();
        const QJsonArray dangling = f.value(QStringLiteral("dangling")).toArray();
        rows.append({names.join(QStringLiteral(", ")), cameras.join(QStringLiteral(", ")),
                     QString::number(f.value(QStringLiteral("files")).toInt()),
                     QString::number(f.value(QStringLiteral("young_files_not_judged")).toInt()),
                     QString::number(orphans.size()),
                     sizeText(f.value(QStringLiteral("orphan_bytes")).toDouble()),
                     QString::number(dangling.size()),
                     sizeText(f.value(QStringLiteral("dangling_bytes")).toDouble())});
        int listed = 0;
        for (const QJsonValue& o : orphans) {
            if (listed++ == kListedPerFolder) {
                details += QStringLiteral("  ... %1 more orphans\n").arg(orphans.size() - kListedPerFolder);
                break;
            }
            const QJsonObject orphan = o.toObject();
            details += QStringLiteral("  orphan    %1 (%2%3)\n")
                           .arg(orphan.value(QStringLiteral("path")).toString(),
                                sizeText(orphan.value(QStringLiteral("bytes")).toDouble()),
                                orphan.value(QStringLiteral("link")).toBool() ? QStringLiteral(", a link")
                                                                              : QString());
        }
        listed = 0;
        for (const QJsonValue& d : dangling) {
            if (listed++ == kListedPerFolder) {
                details += QStringLiteral("  ... %1 more dangling rows\n").arg(dangling.size() - kListedPerFolder);
                break;
            }
            const QJsonObject row = d.toObject();
            details += QStringLiteral("  dangling  ID %1 %2 (%3)\n")
                           .arg(row.value(QStringLiteral("id")).toString(),
                                row.value(QStringLiteral("path")).toString(),
                                sizeText(row.value(QStringLiteral("bytes")).toDouble()));
        }
    }
    text += textTable(rows, 2, {2, 3, 4, 5, 6, 7});
    text += QStringLiteral("\nPer drive\n");
    rows = {{QStringLiteral("Drive"), QStringLiteral("Orphans"), QStringLiteral("Orphan size"),
             QStringLiteral("Dangling rows"), QStringLiteral("Dangling size")}};
    for (const QJsonValue& value : report.value(QStringLiteral("drives")).toArray()) {
        const QJsonObject d = value.toObject();
        rows.append({d.value(QStringLiteral("drive")).toString(),
                     QString::number(d.value(QStringLiteral("orphans")).toInt()),
                     sizeText(d.value(QStringLiteral("orphan_bytes")).toDouble()),
                     QString::number(d.value(QStringLiteral("dangling")).toInt()),
                     sizeText(d.value(QStringLiteral("dangling_bytes")).toDouble())});
    }
    text += textTable(rows, 2, {1, 2, 3, 4});
    if (!details.isEmpty()) {
        text += QStringLiteral("\n") + details;
    }
    for (const QJsonValue& value : report.value(QStringLiteral("unresolved_folders")).toArray()) {
        text += QStringLiteral("  folder row %1 is not on disk here, not audited\n")
                    .arg(value.toObject().value(QStringLiteral("path")).toString());
    }
    if (report.value(QStringLiteral("rows_without_a_place")).toInt() > 0) {
        text += QStringLiteral("  %1 rows name no place on disk here (no folder row, no date, or no local form)\n")
                    .arg(report.value(QStringLiteral("rows_without_a_place")).toInt());
    }
    text += QStringLiteral("\nOrphans: %1, dangling rows: %2\n")
                .arg(report.value(QStringLiteral("orphans")).toInt())
                .arg(report.value(QStringLiteral("dangling")).toInt());
    if (report.contains(QStringLiteral("refused"))) {
        text += QStringLiteral("Refused: ") + report.value(QStringLiteral("refused")).toString() + QLatin1Char('\n');
    } else if (report.contains(QStringLiteral("removed"))) {
        text += QStringLiteral("Removed %1 orphans, kept %2 (each removal is in the daily log)\n")
                    .arg(report.value(QStringLiteral("removed")).toInt())
                    .arg(report.value(QStringLiteral("kept")).toInt());
        for (const QJsonValue& note : report.value(QStringLiteral("removal_notes")).toArray()) {
            text += QStringLiteral("  ") + note.toString() + QLatin1Char('\n');
        }
    }
    return text;
}
