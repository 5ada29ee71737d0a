// FileDeleter: deletes recordings of the archive, each as its database row, its file and its day
// folder once that is empty, and refuses any recording whose database texts or on-disk layout
// would steer a removal outside its own archive folder. The common base of the two cleaning
// policies; main thread only, like every database client.
#pragma once

#include "archive_db/videoarchiveclient.h"

#include <QString>
#include <QStringList>
#include <QVector>

class CycleReport;

class FileDeleter : public VideoArchiveClient
{
public:
    // Connects the shared database connection to `path` (a Windows path text).
    explicit FileDeleter(const QString& path);

    // The running cycle's report, told of every row deleted and file removed (and, by the
    // disk-share policy, of every drive measured); none by default.
    void setCycleReport(CycleReport* report) { m_report = report; }
    CycleReport* cycleReport() const { return m_report; }

    // One file path per record, in order: the archive folder (which ends in a backslash), the
    // day folder "yyyy_MM_dd" of the start time, a backslash, the file name. Windows texts.
    QStringList buildPaths(const QVector<VideoEventRecord>& records) const;

    // Deletes the recordings at indices 0 .. count-1; paths[i] must be buildPaths' text for
    // records[i]. For each: owner read/write added to the file's permissions, then the row
    // deleted, then (only if the row went) the file removed, then its day folder if empty.
    // A file that another row of VideoEvents still names (the same file name in a day folder
    // that resolves to the same real folder, through another archive folder row, letter case
    // or link) stays: it goes with the last row of the batch that names it, or not at all.
    // A recording is refused, nothing of it touched, when its record is not usable, its texts
    // are not a plain file name in an absolute archive folder, or its day folder does not
    // resolve to itself inside its archive folder on disk. Every step is logged.
    // REQUIRES: count <= paths.size() and count <= records.size() (a larger count is cut to
    // both in release builds). A count of 0 or less deletes nothing.
    void deleteFiles(const QStringList& paths, const QVector<VideoEventRecord>& records, int count);

private:
    CycleReport* m_report = nullptr;
};
