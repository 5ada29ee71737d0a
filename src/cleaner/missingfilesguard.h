// MissingFilesGuard: the ratio layer of the drive checks. A few files removed by hand are
// ordinary debris, and their rows go when they are selected; most of a drive's selected files
// missing is a disk that is not there, and deleting their rows would leave the files behind
// for good once it is back. So, per drive and cycle, the first kSample recordings the policies
// select there are looked for on disk before any row of a missing file is deleted: a recording
// whose file is there goes on to the deleter at once, one whose file is missing is held back
// until the drive is decided. At least kLeastMissing missing, and more than half of those
// examined, stops the drive for the rest of the cycle: the held rows stay, nothing more of it
// is deleted, and one ERROR says so. Otherwise the held rows go as they would have.
//
// A drive is decided when kSample of its recordings were examined, or, on fewer, when a policy
// ends (settle): then the held rows of a drive not stopped go, and its later selections this
// cycle are examined on until kSample. Recordings whose path has no local form, or whose place
// cannot be examined (no permission), are not counted: the deleter has its own word on them.
// One guard per cycle, shared by both policies; tidewellctl plan runs the same guard over its
// listing without deleting. Main thread only.
#pragma once

#include "archive_db/videoarchiveclient.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

class MissingFilesGuard
{
public:
    static constexpr int kSample = 100;
    static constexpr int kLeastMissing = 20;

    // Recordings with their file paths (FileDeleter::buildPaths' Windows texts), in the order a
    // policy selected them. The drive of each is the text of its path before the first
    // backslash, letters compared without case.
    struct Batch
    {
        QVector<VideoEventRecord> records;
        QStringList paths;
    };

    // The recordings of `batch` that may be deleted now, in order: recordings held back by
    // earlier batches of drives decided here come first.
    Batch admit(const Batch& batch);

    // A policy ends: each drive not yet decided is decided on what was examined; the held-back
    // recordings of those not stopped are returned, in the order they were selected, to be
    // deleted now.
    Batch settle();

    // Whether the guard stopped the drive `root` ("D:") this cycle, and why.
    bool stopped(const QString& root) const;
    QString reason(const QString& root) const;
    // The drives (upper case) stopped this cycle.
    QStringList stoppedDrives() const;
    // The drives (upper case) where the file of a selected recording was found and that were
    // not stopped: seen holding their recordings.
    QStringList drivesSeenHolding() const;

    // The rule: whether `missing` files among `examined` make a drive look absent.
    static bool looksAbsent(int examined, int missing);

private:
    struct Drive
    {
        int examined = 0;
        int missing = 0;
        int present = 0;
        bool decided = false;
        bool stopped = false;
        QString reason;
    };
    struct Held
    {
        QString drive;
        VideoEventRecord record;
        QString path;
    };

    // Decides `drive` on what was examined; returns whether it was stopped (logged).
    bool decide(const QString& key, Drive& drive);
    // Moves the held recordings of `key` into `out` (released) or drops them.
    void takeHeld(const QString& key, Batch* out);

    QHash<QString, Drive> m_drives;  // upper-case root -> state
    QVector<Held> m_held;            // in the order they were selected
};
