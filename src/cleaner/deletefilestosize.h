// DeleteFilesToSize: the disk-share policy. For every drive that holds archive folders it
// measures the drive and the archive on it and, when the archive takes more than its share of
// the drive or the drive's free space is below the floor (kFloorMegabytes), deletes the drive's
// oldest unprotected recordings until their recorded sizes cover the megabytes to free. With the
// cycle's checks (FileDeleter::setCycleChecks) it leaves a drive that looks absent unmeasured
// and untouched, and deletes through the missing-files guard. A drive it deleted on is measured
// again for the cycle's report. One object per cleaning cycle; main thread only.
#pragma once

#include "cleaner/cleaningselection.h"
#include "cleaner/filedeleter.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class DeleteFilesToSize : public FileDeleter
{
public:
    // The free-space floor, in megabytes (of 1048576 bytes): a drive with less free space is
    // cleaned back to it, whatever its share. The service's free-space watch and tidewellctl
    // judge a drive by the same figure.
    static constexpr double kFloorMegabytes = 1000.0;

    explicit DeleteFilesToSize(const QString& path);

    // Runs the policy for every drive root. `share`: the largest fraction of a drive's total
    // size the archive may take, greater than 0 and at most 1.
    void deleteFilesAndRecordBdOnSize(double share);

    // The distinct drive roots of the archive folders (the text of each folder's path before
    // its first backslash; "" for a network path), sorted.
    QStringList archiveDisks();
    // The same of folder rows already read.
    static QStringList archiveDisksOf(const QVector<ArchiveFolderRecord>& folders);

    // Work for the main thread while the first drive's archive is walked: the walk runs on a
    // thread of its own, and the main thread would only wait for it once the drive's
    // recordings are counted. Run once per policy, then; not at all when no drive's volume
    // can be queried.
    void setWhileMeasuring(std::function<void()> work) { m_whileMeasuring = std::move(work); }

    // What the policy deletes from `root` now: counts the root's recordings ("Events count",
    // when its volume can be queried), measures the drive and the archive on it (logged as
    // the policy logs them) and yields the oldest recordings until their recorded sizes cover
    // the megabytes to free; nothing when the drive is within its share.
    CleaningSelection selectionFor(double share, const QString& root);

    // The megabytes to free on `root` (its volume and archive measured and logged); 0 when
    // the volume cannot be queried or the archive is within its share and the floor.
    double megabytesToFree(double share, const QString& root);

    // The megabytes the policy sets out to free on a drive with `freeMb` free, `allowedMb` allowed
    // to the archive and `archiveMb` taken by it; 0 or less: nothing to free.
    static double deficitMegabytes(double freeMb, double allowedMb, double archiveMb);

    // The archive's size on the drive `root` in megabytes: every archive folder of the root
    // measured once (by real path, none inside another), as the policy measures it.
    double archiveMegabytes(const QString& root);

    // How many of `records` (the root's recordings, oldest first) to delete, from the front.
    // 0 when the root's volume cannot be queried (logged).
    int countRecordsToDelete(double share, const QString& root,
                             const QVector<VideoEventRecord>& records);

    // Total size in bytes of the files below `folder` (a Windows path text): hidden entries,
    // system entries and symbolic links are not counted; a missing folder gives 0.
    double folderSize(const QString& folder);

    // What the protected recordings in the archive folders of `root` hold, by their recorded
    // sizes, in megabytes; read in windows of rows, each a short statement.
    double protectedMegabytes(const QString& root);

private:
    class ArchiveSize;

    // Starts measuring the archive on `root` (its folders read from the database here).
    ArchiveSize measureArchive(const QString& root);
    double megabytesToFree(double share, const QString& root, ArchiveSize* measured);
    void reportTargetUnreachable(const QString& root, double missingMb, double protectedMb);
    // Measures `root`'s volume and archive again, after deleting on it, for the cycle report.
    void remeasure(const QString& root);

    std::function<void()> m_whileMeasuring;
};
