// CycleReport: what one cleaning cycle did, gathered while it runs: the status line the service
// manager shows for it, e.g.
//   "Last cycle 14:02: 1,204 recordings deleted, 3.1 GB freed; D: 71% of 80% allowed"
// the summary line that ends the cycle in the daily log, and the cycle's part of the live state
// file (progress while it runs, the summary once it ended).
// The policies report each policy and batch they begin, the file deleter each deleted row,
// removed file, refusal and failure, the disk-share policy the drives it found and each drive it
// measured, the cycle what each camera holds once its deleting is done. A progress
// listener, when set, hears of every phase change at once and of deletions at most once per
// second. Main thread only, like the cycle.
#pragma once

#include <QDateTime>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <functional>

class CycleReport
{
public:
    enum class Policy { None, Age, DiskShare };

    // What the report knows of one drive the disk-share policy measured.
    struct Drive
    {
        QString root;
        double totalMb = 0;
        double freeMb = 0;
        double allowedMb = 0;
        double archiveMb = 0;
        quint64 freedSinceMeasured = 0;  // bytes removed on the drive after it was measured
        bool remeasured = false;         // the figures were measured again after deleting
        bool unreachable = false;        // every unprotected recording selected, still over
        double missingMb = 0;            // what was still missing then
        double protectedMb = 0;          // what protected recordings hold on the drive
    };

    // A drive whose archive the cycle found absent (drivepresence.h, missingfilesguard.h):
    // nothing of it was deleted from then on.
    struct AbsentDrive
    {
        QString root;
        QString reason;
    };

    // Recordings and bytes (their recorded sizes) deleted by one policy.
    struct Deleted
    {
        int recordings = 0;
        quint64 bytes = 0;
    };

    // What one camera holds once the cycle's deleting is done.
    struct Camera
    {
        QString name;
        int gIndex = 0;
        int retentionDays = -1;  // -1: not known (settings not loaded, or negative)
        qint64 recordings = 0;
        quint64 bytes = 0;       // recorded sizes
        bool hasOldest = false;  // an unprotected recording with a start time remains
        double oldestAgeSeconds = 0;  // its age
        double keptDays = 0;          // the same in days, cut to one decimal
        int deletedInsideRetention = 0;  // by the disk share, in this cycle
    };

    // What started the cycle.
    enum class Trigger { Timer, FreeSpaceWatch };

    explicit CycleReport(const QDateTime& start);

    void setTrigger(Trigger trigger) { m_trigger = trigger; }
    Trigger trigger() const { return m_trigger; }

    // Whether the cycle is to count what every camera holds (cameras()): the per-camera
    // metrics read it. When not, the cycle counts only for a retention line it has to log.
    void setCameraFiguresWanted(bool wanted) { m_cameraFiguresWanted = wanted; }
    bool cameraFiguresWanted() const { return m_cameraFiguresWanted; }

    // Called with the report at every phase change, and while deleting at most once per
    // `intervalMs` (the state file is written from it).
    void setProgressListener(std::function<void(const CycleReport&)> listener,
                             int intervalMs = 1000);

    // A policy begins.
    void beginPolicy(Policy policy);
    // A batch of `selected` recordings goes to the deleter, the first of them of `camera` on the
    // drive `root`: the age policy works per camera, the disk-share policy per drive.
    void beginBatch(const QString& camera, const QString& root, int selected);
    // A recording's row was deleted; `recordedBytes` is its recorded size, `camera` the name of
    // its camera and `start` its start.
    void rowDeleted(quint64 recordedBytes = 0, const QString& camera = QString(),
                    const QDateTime& start = QDateTime());
    // The retention of the camera `name` begins at `cutoff` (its age policy deletes what
    // started before): a recording of it that the disk share deletes and that started then or
    // later was deleted inside its retention. Cameras without a retention are not named.
    void setRetentionCutoff(const QString& name, const QDateTime& cutoff);
    // The recordings of the camera `name` that the disk share deleted inside its retention, and
    // the start (an OLE date) of the newest of them (0 when there is none).
    int deletedInsideRetention(const QString& name) const;
    double newestDeletedInsideRetention(const QString& name) const;
    // A recording's file was removed; `archiveFolder` is its Windows text (its drive root comes
    // first) and `bytes` its recorded size.
    void fileRemoved(const QString& archiveFolder, quint64 bytes);
    // A recording was refused by the deleter's checks (nothing of it touched).
    void recordingRefused();
    // A recording's row could not be deleted (it stays, with its file).
    void deletionFailed();
    // The disk-share policy measured the drive `root` (megabytes): its size, its free space, the
    // archive's allowed share of it and the archive's size on it.
    void driveMeasured(const QString& root, double totalMb, double freeMb, double allowedMb,
                       double archiveMb);
    // The disk-share policy measured `root` again after deleting on it: the figures now
    // describe the drive as the cycle leaves it.
    void driveRemeasured(const QString& root, double totalMb, double freeMb, double archiveMb);
    // Protected recordings hold `protectedMb` on the measured drive `root`.
    void driveProtected(const QString& root, double protectedMb);
    // The disk-share policy selected every unprotected recording of `root` and still misses
    // `missingMb`; protected recordings hold `protectedMb` there.
    void targetUnreachable(const QString& root, double missingMb, double protectedMb);
    // The disk-share policy read the drive roots of the archive folders.
    void setArchiveRoots(const QStringList& roots);
    // What each camera holds after the cycle's deleting (in the order of the cycle's cameras).
    void setCameras(const QVector<Camera>& cameras);
    // The drives whose archive was checked this cycle (upper case, "D:"), present or not.
    void drivesChecked(const QStringList& roots) { m_checkedDrives = roots; }
    // A drive's archive looks absent: nothing of it is deleted this cycle.
    void driveAbsent(const QString& root, const QString& reason);
    // The age policy is held this cycle; `summary` says why ("age policy held: the clock ...").
    void ageHeld(const QString& summary) { m_ageHeld = summary; }
    // The last cycle that trusted the clock, this one when it did (kept in the state file).
    void setClockTrustedAt(const QDateTime& time) { m_clockTrustedAt = time; }
    // The cycle could not read the archive database: `problem` names the file and says why.
    void setDatabaseProblem(const QString& problem) { m_databaseProblem = problem; }
    // Deletions committed in the database whose files are not yet removed.
    void setJournalPending(int entries) { m_journalPending = entries; }
    // Whether the cycle found the database open.
    void setDatabaseOpen(bool open) { m_databaseOpen = open; }
    // The cycle ended at `end`, having logged `errors` ERROR lines.
    void finish(const QDateTime& end, quint64 errors);

    int rowsDeleted() const { return m_age.recordings + m_share.recordings; }
    quint64 bytesFreed() const { return m_bytesFreed; }
    const Deleted& deletedBy(Policy policy) const;
    int refused() const { return m_refused; }
    int failed() const { return m_failed; }
    quint64 errors() const { return m_errors; }
    int journalPending() const { return m_journalPending; }
    bool databaseOpen() const { return m_databaseOpen; }
    QString databaseProblem() const { return m_databaseProblem; }
    bool finished() const { return m_end.isValid(); }
    // A cycle that read the database, found every drive and the clock trustworthy, and deleted
    // every recording it set out to delete.
    bool succeeded() const
    {
        return m_databaseOpen && m_databaseProblem.isEmpty() && m_failed == 0 &&
               m_absent.isEmpty() && m_ageHeld.isEmpty();
    }
    QDateTime start() const { return m_start; }
    QDateTime end() const { return m_end; }
    double durationSeconds() const;
    const QVector<Drive>& drives() const { return m_drives; }
    // The drive roots the disk-share policy read; archiveRootsRead() false when it did not get
    // that far.
    const QStringList& archiveRoots() const { return m_archiveRoots; }
    bool archiveRootsRead() const { return m_archiveRootsRead; }
    // The recorded sizes of the files removed on the drive `root` in this cycle (any policy).
    quint64 bytesRemovedOn(const QString& root) const { return m_removedByRoot.value(root); }
    // Whether the disk-share policy found `root`'s target unreachable in this cycle.
    bool targetUnreachableOn(const QString& root) const;
    // Empty when the cycle did not count what its cameras hold (it ended early, a read failed,
    // or the figures were not wanted).
    const QVector<Camera>& cameras() const { return m_cameras; }
    // Whether the disk-share policy measured the drive `root` in this cycle.
    bool measured(const QString& root) const;
    const QStringList& checkedDrives() const { return m_checkedDrives; }
    const QVector<AbsentDrive>& absentDrives() const { return m_absent; }
    bool driveAbsent(const QString& root) const;
    QString ageHeldSummary() const { return m_ageHeld; }
    QDateTime clockTrustedAt() const { return m_clockTrustedAt; }

    // "Last cycle hh:mm: …": the recordings deleted, the bytes their removed files held, per
    // measured drive the archive's share after the cycle against the share allowed, the drives
    // that looked absent and a held age policy; "Not cleaning: <the database problem>" when the
    // cycle could not read the database.
    QString statusText() const;
    // The cycle's one summary line in the daily log, e.g.
    //   "Cycle summary: by age 12 recordings 340.2 MB, by disk share 0 recordings 0.0 MB,
    //    refused 0, failed 0, pending in the journal 0, duration 1.250 s"
    QString summaryLine() const;
    // The cycle as the state file shows it: progress while it runs, its summary once finished.
    QJsonObject toJson() const;

    static QString policyName(Policy policy);

private:
    void changed(bool phase);

    QDateTime m_start;
    QDateTime m_end;
    Policy m_policy = Policy::None;
    QString m_target;
    int m_selected = 0;  // recordings handed to the deleter in this cycle so far
    Deleted m_age;
    Deleted m_share;
    int m_refused = 0;
    int m_failed = 0;
    quint64 m_errors = 0;
    int m_journalPending = 0;
    bool m_databaseOpen = false;
    QString m_databaseProblem;
    quint64 m_bytesFreed = 0;
    QVector<Drive> m_drives;
    Trigger m_trigger = Trigger::Timer;
    bool m_cameraFiguresWanted = true;
    QStringList m_archiveRoots;
    bool m_archiveRootsRead = false;
    QHash<QString, quint64> m_removedByRoot;
    QHash<QString, double> m_retentionCutoffs;  // camera name -> OLE date
    struct InsideRetention
    {
        int recordings = 0;
        double newest = 0.0;  // OLE date
    };
    QHash<QString, InsideRetention> m_insideRetention;  // camera name -> what the share took
    QVector<Camera> m_cameras;
    QStringList m_checkedDrives;
    QVector<AbsentDrive> m_absent;
    QString m_ageHeld;
    QDateTime m_clockTrustedAt;

    std::function<void(const CycleReport&)> m_listener;
    int m_intervalMs = 1000;
    QElapsedTimer m_clock;
    qint64 m_lastNotifiedMs = 0;  // on m_clock
};

// "3.1 GB", "512.0 MB", "0 B": 1024-based units, as the log's megabytes are.
QString byteSizeText(quint64 bytes);
