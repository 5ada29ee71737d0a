#include "cleaner/filedeleter.h"

#include "platform/drivemap.h"
#include "platform/fileops.h"
#include "zv_util/log.h"

#include <QRegularExpression>

#include <exception>

namespace {

const QChar kBackslash = QLatin1Char('\\');
const QString kDayFolderFormat = QStringLiteral("yyyy_MM_dd");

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
    const QString dayLocal = platform::toLocalPath(record.path + dayName);
    bool missing = false;
    const QString realDay = platform::realPath(dayLocal, &missing);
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
    for (int i = 0; i < n; ++i) {
        const QString& path = paths.at(i);
        const QByteArray pathText = path.toUtf8();
        const VideoEventRecord& record = records.at(i);

        Location location;
        const QString refusal = locate(path, record, &location);
        if (!refusal.isEmpty()) {
            zv_util::logError("The recording %llu is not deleted, %s: %s",
                              static_cast<unsigned long long>(record.id),
                              refusal.toUtf8().constData(), pathText.constData());
            continue;
        }

        // Clears a read-only mark; the result does not matter, a failure shows in the removal.
        if (location.onDisk) {
            platform::addOwnerReadWrite(location.file);
        }

        if (deleteEvent(record) == -1) {
            zv_util::logInfo("Remove from db is error, go to next record");
            continue;
        }
        zv_util::logInfo("File removed, remove from db %s", pathText.constData());

        if (!location.onDisk || !platform::removeFileOrLink(location.file)) {
            zv_util::logInfo("The file is not on the disk, the service could not delete it  %s",
                             pathText.constData());
            continue;
        }
        zv_util::logInfo("File to delete %s", pathText.constData());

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
