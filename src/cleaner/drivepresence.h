// DrivePresence: whether a drive's archive is actually there, decided per cycle and per drive
// before either policy deletes anything on it. A disk that did not mount leaves an ordinary
// folder on the root file system at its mount point; the recorder recreates its camera folders
// there, and the database still lists every recording of the disk. Deleting by those rows would
// delete rows whose files are intact on the disk, and free space of the wrong file system.
// The drive is taken for absent, with the reason, when the first of these layers says so:
//   1. declared mount: the registry stand-in's [Mounts] names the drive's mount point, and
//      nothing is mounted there (its device is its parent's), or the drive's folder is not on
//      the file system mounted there;
//   2. marker: the drive's marker (drivemarker.h) was recorded, and it is missing or holds
//      another disk's identity;
//   3. empty folders: none of the drive's archive folders (the VideoArchive rows on it) holds a
//      single day folder, while the database lists recordings in them.
// The fourth layer, most of the selected files missing, runs while deleting
// (missingfilesguard.h). Every layer fails toward "absent": a folder that cannot be read holds
// nothing, a question the database does not answer leaves the drive absent. A drive without a
// local form is not checked here: the deleter refuses each of its recordings.
// Main thread only (reads through the shared database connection).
#pragma once

#include "archive_db/videoarchiveclient.h"

#include <QString>

class DrivePresence
{
public:
    struct Verdict
    {
        enum class State { Present, Absent, NotChecked };
        State state = State::NotChecked;
        QString root;         // as the archive folders write it, e.g. "D:"
        QString localFolder;  // the drive's local directory; empty without a local form
        QString reason;       // Absent: why it looks absent; NotChecked: why not
        bool absent() const { return state == State::Absent; }
    };

    // `db`: the archive database's client; `stateFolder`: where drive markers are recorded
    // (none when null).
    DrivePresence(VideoArchiveClient& db, const QString& stateFolder);

    Verdict check(const QString& root);

    // The ERROR line of a cycle for an absent drive.
    static QString errorLine(const Verdict& verdict);

private:
    QString declaredMountProblem(QChar letter, const QString& local) const;
    QString markerProblem(QChar letter, const QString& local) const;
    QString emptyFoldersProblem(const QString& root);

    VideoArchiveClient& m_db;
    QString m_stateFolder;
};
