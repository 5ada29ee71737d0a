// RecordingChecks: whether a recording may be touched, and where it lies on disk. A recording
// passes when its record is usable, its texts are a plain file name in an absolute archive
// folder, its path is the one built from its record, its path has a local form, its archive
// folder exists, and its day folder resolves to exactly that folder's own child of its name,
// with nothing in the way of removing entries from it. Each archive and day folder is resolved
// once per cycle (the checks live in the cycle's DeletionCycle); a day folder the deleter
// removed, or any after the journal removed one, is resolved again when next asked about.
// The free functions are the texts' rules, shared by the journal's replay.
// Main thread only, like the cycle.
#pragma once

#include "archive_db/videoarchiveclient.h"

#include <QDateTime>
#include <QHash>
#include <QString>

// Where one recording lies on disk, once it has passed every check.
struct Location
{
    bool onDisk = false;  // false: its day folder does not exist
    QString dayFolder;    // real local path of the day folder
    QString file;         // local path of the file inside it
};

// The refusal of one recording: its line, or none when an earlier line said it for the folder.
struct Verdict
{
    QString refusal;  // empty: may be deleted
    bool silent = false;
    // Why, as a stable code (a silent refusal has one too): "record_not_usable",
    // "file_name_not_plain", "folder_not_absolute", "path_not_of_record", "no_local_form",
    // "archive_folder_missing", "day_folder_unresolved", "day_folder_outside", "cannot_remove";
    // empty: may be deleted. tidewellctl plan shows it beside the recording.
    QString code;
};

class RecordingChecks
{
public:
    // Checks the recording at `path` (buildPath's text for `record`) and finds it on disk;
    // `location` is filled when the verdict has no refusal and is not silent. The recordings of
    // an archive folder that does not exist are refused with a line for the first of them in the
    // cycle, silently after it.
    Verdict locate(const QString& path, const VideoEventRecord& record, Location* location);

    // The real path of a day folder given as a Windows text; null when it has no local form or
    // cannot be resolved.
    QString realDayFolder(const QString& dayText);

    // The real path of an archive folder given as its Windows text (a VideoArchive.Path) when
    // it passes the checks locate makes of a recording's archive folder: an absolute folder
    // text with a local form, present on disk. Null otherwise.
    QString realArchiveFolder(const QString& archiveText);

    // The day folder `dayText` was removed: resolved again should a later recording name it.
    void forgetDayFolder(const QString& dayText);
    // Some day folder was removed: every day folder is resolved again.
    void forgetDayFolders();

private:
    // A folder resolved once per cycle.
    struct FolderCheck
    {
        QString real;           // canonical local path; null when it has none
        bool missing = false;   // null because it does not exist
        QString obstacle;       // why entries cannot be removed from it (day folders); empty: none
        bool reported = false;  // its refusal was logged this cycle (archive folders)
    };

    FolderCheck& archiveCheck(const QString& archiveText);
    const FolderCheck& dayCheck(const QString& dayText);

    QHash<QString, FolderCheck> m_archiveFolders;  // archive folder text -> check
    QHash<QString, FolderCheck> m_dayFolders;      // day folder text -> check
};

// A file name that names one entry of its day folder and nothing else.
bool isPlainFileName(const QString& name);

// An absolute folder path that ends in a backslash: "X:\..." or a UNC share
// "\\host\share\...", without "." or ".." segments, without a ':' after the drive designator,
// and without control characters.
bool isAbsoluteFolder(const QString& path);

// `parent`/`name` for a real (canonical) local path.
QString childOf(const QString& parent, const QString& name);

// The name of the day folder of a recording that started at `start`: "yyyy_MM_dd".
QString dayFolderName(const QDateTime& start);
// Whether `name` is the name of a day folder: a date written "yyyy_MM_dd".
bool isDayFolderName(const QString& name);

// A recording's path text: its archive folder (which ends in a backslash), its day folder, a
// backslash, its file name.
QString buildPath(const VideoEventRecord& record);
// The drive root a Windows path or root begins with, in upper case ("D:" for "d:\Video\..."):
// its text before the first backslash.
QString driveRootOf(const QString& windowsPath);
