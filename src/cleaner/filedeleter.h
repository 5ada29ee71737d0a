// FileDeleter: deletes recordings of the archive, each as its database row, its file and its day
// folder once that is empty, and refuses any recording whose database texts or on-disk layout
// would steer a removal outside its own archive folder, or whose file it could not remove. The
// common base of the two cleaning policies; main thread only, like every database client.
//
// Rows go in short write transactions (BEGIN IMMEDIATE … COMMIT), many recordings each, sized
// so that one never holds the database for long: the recorder writes the same database and
// gets it between two of them. A file is touched only once the transaction that deleted its
// row has committed; the deletion journal (deletionjournal.h) makes that safe across a crash.
//
// A batch goes through the deleter's parts in this order, which deleteFiles shows as its steps:
//   choose   its recordings checked and found on disk (recordingchecks.h), as many as the
//            pacing allows (deletionbatch.h);
//   journal  their entries written to the journal and synced;
//   namers   the other rows naming their files looked up (filenamers.h, nameindex.h);
//   commit   their rows deleted in one transaction (deletiontransaction.h), paced
//            (transactionpacing.h);
//   remove   their files and emptied day folders removed (batchremoval.h);
//   log      every recording's lines in order, then the journal cleared.
// What the parts keep from one batch to the next lives in DeletionCycle (deletioncycle.h); the
// journal's replay at the start of a cycle is journalreplay.h. Before any batch, the cycle's
// checks (cyclechecks.h) decide which drives the policies may hand recordings over from at all,
// and their missing-files guard stands between a policy's pages and deleteFiles.
#pragma once

#include "archive_db/videoarchiveclient.h"
#include "cleaner/deletioncycle.h"

#include <QString>
#include <QStringList>
#include <QVector>

#include <memory>

class CycleChecks;
class CycleReport;

class FileDeleter : public VideoArchiveClient
{
public:
    // Connects the shared database connection to `path` (a Windows path text).
    explicit FileDeleter(const QString& path);
    ~FileDeleter() override;

    // The running cycle's report, told of every row deleted and file removed (and, by the
    // disk-share policy, of every drive measured); none by default.
    void setCycleReport(CycleReport* report) { m_report = report; }
    CycleReport* cycleReport() const { return m_report; }

    // The cycle this deleter belongs to (kept by the caller); by default one of its own.
    void setDeletionCycle(DeletionCycle* cycle) { m_cycle = cycle; }

    // The cycle's checks (kept by the caller): the policies leave the drives it finds absent
    // alone, hold the age policy when it says so, and hand their pages to the deleter through
    // its missing-files guard. None by default: every drive is taken as it appears.
    void setCycleChecks(CycleChecks* checks) { m_checks = checks; }
    CycleChecks* cycleChecks() const { return m_checks; }

    // Exactly this many recordings per transaction (the last one of a page may have fewer),
    // whatever they cost; 1 deletes one recording per transaction, as the journal's fallback
    // does. 0, the default: the size follows the measured time of the transactions before.
    void setFixedBatchSize(int size) { m_fixedBatch = size < 0 ? 0 : size; }

    // Whether the caller must stop handing recordings over: the process was asked to stop, or
    // the database stayed locked beyond the busy timeout in this cycle. Checked between pages.
    // A stop request also ends a wait for the database: a transaction it interrupted is rolled
    // back, its rows stay and nothing of its recordings is touched.
    bool haltRequested() const;

    // Finishes what the journal holds from an earlier run or an earlier cycle: an entry whose
    // row is still there is dropped, nothing touched; an entry whose row went has its file
    // removed (unless another row names it, its day folder no longer resolves to itself, or
    // it lies outside this installation's archive folders), then its day folder if empty; an
    // entry whose file still cannot be removed stays pending. Each step is logged. Nothing
    // happens without a journal or an open database.
    void finishJournal();

    // One file path per record, in order: the archive folder (which ends in a backslash), the
    // day folder "yyyy_MM_dd" of the start time, a backslash, the file name. Windows texts.
    QStringList buildPaths(const QVector<VideoEventRecord>& records) const;

    // Deletes the recordings at indices 0 .. count-1; paths[i] must be buildPaths' text for
    // records[i]. For each: owner read/write added to the file's permissions, then the row
    // deleted (in a transaction with the rows of its neighbours), then, once that committed,
    // the file removed (only if the row went), then its day folder if empty. Lines are logged
    // per recording in their order, as if each were deleted alone.
    // A file that another row of VideoEvents still names (the same file name in a day folder
    // that resolves to the same real folder, through another archive folder row, letter case
    // or link) stays: it goes with the last row of the batch that names it, or not at all.
    // A recording is refused, nothing of it touched, when its record is not usable, its texts
    // are not a plain file name in an absolute archive folder, its path has no local form, its
    // day folder does not resolve to itself inside its archive folder on disk, or the service
    // could not remove its file there; the recordings of an archive folder that does not exist
    // are refused with one line per folder and cycle. Deleting stops early when
    // haltRequested() becomes true. Every step is logged.
    // REQUIRES: count <= paths.size() and count <= records.size() (a larger count is cut to
    // both in release builds). A count of 0 or less deletes nothing.
    void deleteFiles(const QStringList& paths, const QVector<VideoEventRecord>& records, int count);

private:
    DeletionCycle::State& state() const;

    CycleReport* m_report = nullptr;
    CycleChecks* m_checks = nullptr;
    DeletionCycle* m_cycle = nullptr;
    mutable std::unique_ptr<DeletionCycle> m_ownCycle;
    int m_fixedBatch = 0;
};
