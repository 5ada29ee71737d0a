#include "cleaner/filedeleter.h"

#include "archive_db/oledate.h"
#include "cleaner/cyclereport.h"
#include "platform/drivemap.h"
#include "platform/fileops.h"
#include "platform/servicenotify.h"
#include "zv_util/log.h"

#include <QHash>
#include <QRegularExpression>
#include <QSet>

#include <exception>

namespace {

const QChar kBackslash = QLatin1Char('\\');
const QString kDayFolderFormat = QStringLiteral("yyyy_MM_dd");
// Every row that names one of the batch's file names, camera or not: a row without a camera
// still names its file.
const QString kNamersQuery = QStringLiteral(
    "SELECT VideoEvents.ID AS ID, VideoEvents.StartTime AS StartTime, "
    "VideoEvents.FileName AS FileName, VideoArchive.Path AS Path FROM VideoEvents "
    "LEFT JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.ID "
    "WHERE VideoEvents.FileName IN (");
// Bound names per lookup, well below SQLite's smallest limit on bound values.
const int kNamesPerLookup = 400;

bool isSeparator(QChar c)
{
    return c == QLatin1Char('\\') || c == QLatin1Char('/');
}

bool hasControlCharacter(const QString& text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return true;
        }
    }
    return false;
}

// A file name that names one entry of its day folder and nothing else.
bool isPlainFileName(const QString& name)
{
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char(':')) && !hasControlCharacter(name);
}

// An absolute folder path that ends in a backslash: "X:\..." or a UNC share
// "\\host\share\...", without "." or ".." segments, without a ':' after the drive designator,
// and without control characters.
bool isAbsoluteFolder(const QString& path)
{
    if (!path.endsWith(kBackslash) || hasControlCharacter(path)) {
        return false;
    }
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    QStringList segments;
    if (path.size() >= 3 && path.at(1) == QLatin1Char(':') && isSeparator(path.at(2))) {
        const char16_t letter = path.at(0).toUpper().unicode();
        if (letter < 'A' || letter > 'Z') {
            return false;
        }
        segments = path.mid(3).split(separators);
    } else if (path.size() >= 2 && isSeparator(path.at(0)) && isSeparator(path.at(1))) {
        segments = path.mid(2).split(separators);
        if (segments.size() < 3 || segments.at(0).isEmpty() || segments.at(1).isEmpty()) {
            return false;  // the host and the share must both be there
        }
    } else {
        return false;
    }
    for (const QString& segment : segments) {
        if (segment == QLatin1String(".") || segment == QLatin1String("..") ||
            segment.contains(QLatin1Char(':'))) {
            return false;
        }
    }
    return true;
}

// `parent`/`name` for a real (canonical) local path.
QString childOf(const QString& parent, const QString& name)
{
    return parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
}

QString buildPath(const VideoEventRecord& record)
{
    return record.path + record.startTime.toString(kDayFolderFormat) + kBackslash + record.fileName;
}

// The real path of a day folder given as a Windows text; null when it has no local form or
// cannot be resolved (`missing` tells whether it does not exist).
QString realDayFolder(const QString& dayFolder, bool* missing = nullptr)
{
    return platform::realPath(platform::toLocalPath(dayFolder), missing);
}

// Where one recording lies on disk, once it has passed every check.
struct Location
{
    bool onDisk = false;  // false: its day folder does not exist (or has no local form)
    QString dayFolder;    // real local path of the day folder
    QString file;         // local path of the file inside it
};

// Checks the recording at `path` and finds it on disk. Returns an empty text when it may be
// deleted, or the reason for refusing it.
QString locate(const QString& path, const VideoEventRecord& record, Location* location)
{
    if (!record.usable) {
        return QStringLiteral("its record is not usable");
    }
    if (!isPlainFileName(record.fileName)) {
        return QStringLiteral("its file name is not a plain file name");
    }
    if (!isAbsoluteFolder(record.path)) {
        return QStringLiteral("its archive folder is not an absolute folder path");
    }
    if (path != buildPath(record)) {
        return QStringLiteral("its path does not belong to its record");
    }

    // The day folder's real path must be exactly the archive folder's real path and the day
    // folder's name: a day folder that is a link, or an archive text whose links lead the day
    // folder elsewhere, never gets a file removed through it.
    const QString dayName = record.startTime.toString(kDayFolderFormat);
    bool missing = false;
    const QString realDay = realDayFolder(record.path + dayName, &missing);
    if (realDay.isNull()) {
        if (missing) {
            location->onDisk = false;
            return QString();
        }
        return QStringLiteral("its day folder cannot be resolved");
    }
    const QString realArchive = platform::realPath(platform::toLocalPath(record.path));
    if (realArchive.isNull() || realDay != childOf(realArchive, dayName)) {
        return QStringLiteral("its day folder is not inside its archive folder");
    }
    location->onDisk = true;
    location->dayFolder = realDay;
    location->file = childOf(realDay, record.fileName);
    return QString();
}

// Which rows of VideoEvents name which real file. Keys are row IDs; a row that no deletion can
// take away (an ID not stored as an integer of at least 1) gets a key of its own below 0.
class FileNamers
{
public:
    // Looks up every row whose FileName is one of the names of records[0 .. count-1]. A lookup
    // that fails leaves rows out; names() then tells that the deleted row itself was not seen.
    void lookUp(SQLiteClient& db, const QVector<VideoEventRecord>& records, int count);

    // Whether the row `id` was found naming `file` (a local path below a real day folder).
    bool names(qint64 id, const QString& file) const { return m_rows.value(file).contains(id); }
    // The rows left naming `file`.
    int rowsNaming(const QString& file) const { return m_rows.value(file).size(); }
    // Takes a deleted row out of every file it named.
    void forget(qint64 id);

private:
    void add(const DataRow& row);

    QHash<QString, QSet<qint64>> m_rows;  // real file -> rows naming it
    QHash<qint64, QStringList> m_files;   // row -> the real files it names
    QHash<QString, QString> m_realDays;   // day folder text -> its real path (or null)
    qint64 m_nextUndeletable = -1;
};

void FileNamers::lookUp(SQLiteClient& db, const QVector<VideoEventRecord>& records, int count)
{
    QStringList names;
    QSet<QString> seen;
    for (int i = 0; i < count; ++i) {
        const QString& name = records.at(i).fileName;
        if (!name.isEmpty() && !seen.contains(name)) {
            seen.insert(name);
            names.append(name);
        }
    }
    for (int from = 0; from < names.size(); from += kNamesPerLookup) {
        // Each lookup may scan the table; many of them are long work.
        platform::keepAlive();
        const int chunk = qMin(kNamesPerLookup, int(names.size()) - from);
        QVariantList values;
        values.reserve(chunk);
        for (int i = from; i < from + chunk; ++i) {
            values.append(names.at(i));
        }
        QStringList placeholders;
        placeholders.reserve(chunk);
        for (int i = 0; i < chunk; ++i) {
            placeholders.append(QStringLiteral("?"));
        }
        DataRows rows;
        db.select(kNamersQuery + placeholders.join(QLatin1Char(',')) + QLatin1Char(')'), values,
                  rows);
        for (const DataRow& row : rows) {
            add(row);
        }
    }
}

void FileNamers::add(const DataRow& row)
{
    const QVariant idValue = row.value(QStringLiteral("ID"));
    const QVariant startValue = row.value(QStringLiteral("StartTime"));
    const QVariant pathValue = row.value(QStringLiteral("Path"));
    const QString fileName = row.value(QStringLiteral("FileName")).toString();
    bool ok = false;
    const QDateTime start =
        startValue.isNull() ? QDateTime() : fromOleDate(startValue.toDouble(&ok));
    if (!ok || !start.isValid() || pathValue.isNull() || fileName.isEmpty()) {
        return;  // no place on disk can be worked out: it names no existing file
    }
    const QString dayFolder = pathValue.toString() + start.toString(kDayFolderFormat);
    auto cached = m_realDays.constFind(dayFolder);
    if (cached == m_realDays.constEnd()) {
        cached = m_realDays.insert(dayFolder, realDayFolder(dayFolder));
    }
    if (cached->isNull()) {
        return;
    }

    // deleteEvent binds the ID as an integer and deletes only when no other row matches it,
    // so a row whose ID is not stored as such an integer outlives every deletion of the batch.
    const int type = idValue.isNull() ? QMetaType::UnknownType : idValue.userType();
    const bool integer = type == QMetaType::LongLong || type == QMetaType::ULongLong ||
                         type == QMetaType::Int || type == QMetaType::UInt;
    const qint64 id =
        integer && idValue.toLongLong() >= 1 ? idValue.toLongLong() : m_nextUndeletable--;
    const QString file = childOf(*cached, fileName);
    m_rows[file].insert(id);
    m_files[id].append(file);
}

void FileNamers::forget(qint64 id)
{
    const QStringList files = m_files.take(id);
    for (const QString& file : files) {
        m_rows[file].remove(id);
    }
}

}  // namespace

FileDeleter::FileDeleter(const QString& path) : VideoArchiveClient(path) {}

QStringList FileDeleter::buildPaths(const QVector<VideoEventRecord>& records) const
{
    QStringList paths;
    paths.reserve(records.size());
    for (const VideoEventRecord& record : records) {
        paths.append(buildPath(record));
    }
    return paths;
}

void FileDeleter::deleteFiles(const QStringList& paths, const QVector<VideoEventRecord>& records,
                              int count)
{
    Q_ASSERT(count <= paths.size() && count <= records.size());
    const int n = qMin(count, qMin(int(paths.size()), int(records.size())));
    if (n <= 0) {
        return;
    }
    if (m_report != nullptr) {
        m_report->beginBatch(records.at(0).cameraName,
                             records.at(0).path.section(kBackslash, 0, 0), n);
    }
    // Rows elsewhere in the table may name the same file (archive folder rows that differ only
    // in letter case or repeat one path, links): the file stays while any of them remains.
    FileNamers namers;
    namers.lookUp(*this, records, n);
    for (int i = 0; i < n; ++i) {
        // A long run of deletions is progress: the service manager's watchdog stays fed.
        platform::keepAlive();
        const QString& path = paths.at(i);
        const QByteArray pathText = path.toUtf8();
        const VideoEventRecord& record = records.at(i);

        Location location;
        const QString refusal = locate(path, record, &location);
        if (!refusal.isEmpty()) {
            zv_util::logError("The recording %llu is not deleted, %s: %s",
                              static_cast<unsigned long long>(record.id),
                              refusal.toUtf8().constData(), pathText.constData());
            if (m_report != nullptr) {
                m_report->recordingRefused();
            }
            continue;
        }

        // Clears a read-only mark; the result does not matter, a failure shows in the removal.
        if (location.onDisk) {
            platform::addOwnerReadWrite(location.file);
        }

        if (deleteEvent(record) == -1) {
            zv_util::logInfo("Remove from db is error, go to next record");
            if (m_report != nullptr) {
                m_report->deletionFailed();
            }
            continue;
        }
        zv_util::logInfo("File removed, remove from db %s", pathText.constData());
        if (m_report != nullptr) {
            m_report->rowDeleted(record.fileSize);
        }

        const qint64 id = qint64(record.id);  // deleteEvent deletes no ID beyond qint64
        const bool foundNaming = location.onDisk && namers.names(id, location.file);
        namers.forget(id);
        if (location.onDisk && !foundNaming) {
            // The lookup did not see this row name its file (it failed, or the row changed
            // since it was selected): who else names the file is unknown, so it stays.
            zv_util::logError("File kept, the records naming it could not be looked up %s",
                              pathText.constData());
            continue;
        }
        if (location.onDisk && namers.rowsNaming(location.file) > 0) {
            zv_util::logInfo("File kept, %d other records still name it %s",
                             namers.rowsNaming(location.file), pathText.constData());
            continue;
        }

        if (!location.onDisk || !platform::removeFileOrLink(location.file)) {
            zv_util::logInfo("The file is not on the disk, the service could not delete it  %s",
                             pathText.constData());
            continue;
        }
        zv_util::logInfo("File to delete %s", pathText.constData());
        if (m_report != nullptr) {
            m_report->fileRemoved(record.path, record.fileSize);
        }

        QString folder = path;
        try {
            folder.chop(1);
            const int lastSeparator = folder.lastIndexOf(kBackslash);
            if (lastSeparator >= 0) {
                folder.truncate(lastSeparator);
            }
        } catch (const std::exception&) {
            zv_util::logError("Could not adjust the path to the folder");
        }
        if (platform::removeEmptyDirectory(location.dayFolder)) {
            zv_util::logInfo("Folder has been deleted %s", folder.toUtf8().constData());
        }
    }
}
