/*
 * Holds the text checks a recording's record and Windows path must pass, and the way that path is
 * built from the archive folder, the day folder and the file name. RecordingChecks caches, per
 * folder text, the real path of archive and day folders for as long as the object lives; only day
 * folders can be forgotten. locate runs the checks in a fixed order and stops at the first
 * refusal, giving a message and a code. When every check passes it fills a Location with the real
 * day folder and file.
 */
#include "cleaner/recordingchecks.h"

#include "platform/drivemap.h"
#include "platform/fileops.h"
#include "platform/removability.h"

#include <QRegularExpression>
#include <QStringList>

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

}  // namespace

bool isPlainFileName(const QString& name)
{
    // buildPath and childOf append the name to its day folder, so it must stay one entry there:
    // not the folder itself, not its parent, and nothing reaching another place.
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('\\')) && !name.contains(QLatin1Char('/')) &&
           !name.contains(QLatin1Char(':')) && !hasControlCharacter(name);
}

bool isAbsoluteFolder(const QString& path)
{
    // Folder texts are joined as they stand, so buildPath needs the trailing backslash to attach
    // the day folder.
    if (!path.endsWith(kBackslash) || hasControlCharacter(path)) {
        return false;
    }
    static const QRegularExpression separators(QStringLiteral("[\\\\/]"));
    QStringList segments;
    // In the drive form, "D:\Video\" splits after the root into "Video" and an empty last segment.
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

QString childOf(const QString& parent, const QString& name)
{
    return parent.endsWith(QLatin1Char('/')) ? parent + name : parent + QLatin1Char('/') + name;
}

QString dayFolderName(const QDateTime& start)
{
    return start.toString(kDayFolderFormat);
}

bool isDayFolderName(const QString& name)
{
    const QDate date = QDate::fromString(name, kDayFolderFormat);
    // The round trip rejects any text that parses but does not print back exactly the same, as
    // well as days that do not exist.
    return date.isValid() && date.toString(kDayFolderFormat) == name;
}

QString driveRootOf(const QString& windowsPath)
{
    // "d:\Video\x" gives "D:"; every network path beginning with two backslashes gives the empty
    // text.
    return windowsPath.section(kBackslash, 0, 0).toUpper();
}

QString buildPath(const VideoEventRecord& record)
{
    return record.path + dayFolderName(record.startTime) + kBackslash + record.fileName;
}

RecordingChecks::FolderCheck& RecordingChecks::archiveCheck(const QString& archiveText)
{
    // Resolved once per archive text and handed out by reference, so that locate can mark it
    // reported.
    auto it = m_archiveFolders.find(archiveText);
    if (it == m_archiveFolders.end()) {
        FolderCheck check;
        check.real = platform::realPath(platform::toLocalPath(archiveText), &check.missing);
        it = m_archiveFolders.insert(archiveText, check);
    }
    return *it;
}

const RecordingChecks::FolderCheck& RecordingChecks::dayCheck(const QString& dayText)
{
    auto it = m_dayFolders.find(dayText);
    if (it == m_dayFolders.end()) {
        FolderCheck check;
        check.real = platform::realPath(platform::toLocalPath(dayText), &check.missing);
        if (!check.real.isNull()) {
            check.obstacle = platform::removalObstacle(check.real);
        }
        it = m_dayFolders.insert(dayText, check);
    }
    return *it;
}

QString RecordingChecks::realDayFolder(const QString& dayText)
{
    return dayCheck(dayText).real;
}

QString RecordingChecks::realArchiveFolder(const QString& archiveText)
{
    // Texts that fail isAbsoluteFolder or have no local form give a null string before anything is
    // resolved or cached.
    if (!isAbsoluteFolder(archiveText) || platform::toLocalPath(archiveText).isEmpty()) {
        return QString();
    }
    return archiveCheck(archiveText).real;
}

void RecordingChecks::forgetDayFolder(const QString& dayText)
{
    m_dayFolders.remove(dayText);
}

void RecordingChecks::forgetDayFolders()
{
    m_dayFolders.clear();
}

Verdict RecordingChecks::locate(const QString& path, const VideoEventRecord& record,
                                Location* location)
{
    Verdict verdict;
    if (!record.usable) {
        verdict.refusal = QStringLiteral("its record is not usable");
        verdict.code = QStringLiteral("record_not_usable");
        return verdict;
    }
    if (!isPlainFileName(record.fileName)) {
        verdict.refusal = QStringLiteral("its file name is not a plain file name");
        verdict.code = QStringLiteral("file_name_not_plain");
        return verdict;
    }
    if (!isAbsoluteFolder(record.path)) {
        verdict.refusal = QStringLiteral("its archive folder is not an absolute folder path");
        verdict.code = QStringLiteral("folder_not_absolute");
        return verdict;
    }
    if (path != buildPath(record)) {
        verdict.refusal = QStringLiteral("its path does not belong to its record");
        verdict.code = QStringLiteral("path_not_of_record");
        return verdict;
    }
    // Without a local form or without its archive folder on disk, the file may well exist
    // where the recorder sees it: deleting the row would leave it behind for good.
    if (platform::toLocalPath(record.path).isEmpty()) {
        verdict.refusal = QStringLiteral(
            "its path has no local form (a network path, or a drive missing from the drive map)");
        verdict.code = QStringLiteral("no_local_form");
        return verdict;
    }
    FolderCheck& archive = archiveCheck(record.path);
    // Only an archive folder known to be missing is refused here. One that failed to resolve for
    // another reason goes on, and is refused as day_folder_outside unless its day folder is
    // missing.
    if (archive.real.isNull() && archive.missing) {
        verdict.code = QStringLiteral("archive_folder_missing");
        // The message goes out once per archive text for the object's life; later recordings of
        // that folder carry only the code and are marked silent.
        if (archive.reported) {
            verdict.silent = true;
        } else {
            archive.reported = true;
            verdict.refusal = QStringLiteral(
                "its archive folder does not exist on disk (a disk not mounted?), the recordings "
                "of that folder are kept this cycle");
        }
        return verdict;
    }

    // The day folder's real path must be exactly the archive folder's real path and the day
    // folder's name: a day folder that is a link, or an archive text whose links lead the day
    // folder elsewhere, never gets a file removed through it.
    const QString dayName = dayFolderName(record.startTime);
    const FolderCheck& day = dayCheck(record.path + dayName);
    if (day.real.isNull()) {
        // A missing day folder holds no file, so onDisk is false with no refusal, and dayFolder
        // and file are left as they were.
        if (day.missing) {
            location->onDisk = false;
            return verdict;
        }
        verdict.refusal = QStringLiteral("its day folder cannot be resolved");
        verdict.code = QStringLiteral("day_folder_unresolved");
        return verdict;
    }
    // With the archive resolving to R, the day folder must resolve to exactly R, a slash and its
    // own name; anywhere else is refused.
    if (archive.real.isNull() || day.real != childOf(archive.real, dayName)) {
        verdict.refusal = QStringLiteral("its day folder is not inside its archive folder");
        verdict.code = QStringLiteral("day_folder_outside");
        return verdict;
    }
    // This is checked last, so only a folder that is otherwise fit reports why its file cannot be
    // removed.
    if (!day.obstacle.isEmpty()) {
        verdict.refusal = QStringLiteral("the service cannot remove its file, ") + day.obstacle;
        verdict.code = QStringLiteral("cannot_remove");
        return verdict;
    }
    location->onDisk = true;
    location->dayFolder = day.real;
    // The file path is built from the resolved day folder, not from the record's texts.
    location->file = childOf(day.real, record.fileName);
    return verdict;
}
