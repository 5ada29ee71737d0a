// DriveMarker: the identity of the disk a drive's recordings were written to. A small hidden
// file of ours in the drive's folder (the local directory of the drive map),
// ".tidewell-drive-<letter>", holds an identity; its record in the state folder,
// "drive-<letter>.json", holds the same identity and where and when the marker was written.
// Both are written the first time a cycle finds the recordings the database lists there. From
// then on, a drive whose marker is missing, or holds another identity, is not the disk the
// recordings were written to (a disk that did not mount, leaving the bare mount point; another
// disk mounted in its place), and nothing of it is deleted.
//
// The record is the operator's handle: removing it accepts the drive as it now is (a disk
// replaced on purpose); the next cycle that finds recordings there writes a new marker. A
// marker found on the drive without a record (a state folder lost) is adopted as it is.
// Hidden files add nothing to the archive's size, so the marker never counts as a recording.
// Thread-compatible; every call reads or writes the two files anew.
#pragma once

#include <QChar>
#include <QString>

class DriveMarker
{
public:
    // `driveFolder`: the drive's local directory; `stateFolder`: the installation's state
    // folder (no record, and nothing written, when it is null).
    DriveMarker(QChar letter, const QString& driveFolder, const QString& stateFolder);

    enum class State {
        NotRecorded,  // no record: the drive was never seen holding its recordings
        Matches,      // the marker is there, with the recorded identity
        Missing,      // recorded, and the marker is not there
        Different,    // recorded, and the marker there holds another identity
        Unreadable,   // the record or the marker cannot be read
    };

    // The marker's state; `detail` receives when the record says the marker was written, or
    // why something cannot be read.
    State state(QString* detail = nullptr) const;

    // Writes the marker (or adopts the one there) and its record, unless the record exists
    // already. False with `error` when either cannot be written (a marker written without its
    // record stays, and is adopted by the next write).
    bool write(QString* error);

    QString markerFile() const { return m_marker; }
    QString recordFile() const { return m_record; }

private:
    QChar m_letter;
    QString m_marker;
    QString m_record;
};
