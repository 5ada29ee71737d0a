#include "cleaner/filedeleter.h"

#include "cleaner/batchremoval.h"
#include "cleaner/cyclereport.h"
#include "cleaner/deletionbatch.h"
#include "cleaner/deletionjournal.h"
#include "cleaner/deletiontransaction.h"
#include "cleaner/filenamers.h"
#include "cleaner/journalreplay.h"
#include "platform/servicenotify.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QSet>
#include <QSqlDatabase>

#include <exception>

namespace {

using State = DeletionCycle::State;

const QChar kBackslash = QLatin1Char('\\');

QSqlDatabase sharedConnection()
{
    return QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
}

// Whether the next batch is journaled. A journal that cannot be used is said once per cycle.
bool journalUsable(State& cycle)
{
    DeletionJournal* journal = cycle.journal;
    if (journal == nullptr || cycle.journalFailed) {
        return false;
    }
    if (!journal->isOpen()) {
        cycle.journalFailed = true;
        zv_util::logError("The deletion journal %s cannot be used (%s), recordings are "
                          "deleted one per transaction this cycle",
                          journal->fileName().toLocal8Bit().constData(),
                          journal->errorString().toLocal8Bit().constData());
        return false;
    }
    return true;
}

// Recordings with rows to delete in the next batch: one while a journal fails, so that a crash
// leaves at most one file behind.
int batchLimit(const State& cycle, bool journaled, int fixedSize)
{
    return (cycle.journal != nullptr && !journaled) ? 1 : cycle.pacing.batchSize(fixedSize);
}

// Writes the entries of the batch's recordings on disk to the journal, on disk before any of
// their rows can go. False, with the journal failed for the cycle, when they were not written.
bool writeJournal(State& cycle, DeletionBatch& batch)
{
    QVector<JournalEntry> entries;
    for (const BatchStep& step : batch.steps) {
        if (step.candidate && step.location.onDisk) {
            JournalEntry entry;
            entry.id = qint64(step.record->id);
            entry.file = step.location.file;
            entry.dayFolder = step.location.dayFolder;
            entry.pathText = *step.path;
            entries.append(entry);
        }
    }
    if (entries.isEmpty()) {
        return true;
    }
    DeletionJournal* journal = cycle.journal;
    if (!journal->write(entries)) {
        cycle.journalFailed = true;
        zv_util::logError("The deletion journal %s cannot be written (%s), recordings are "
                          "deleted one per transaction this cycle",
                          journal->fileName().toLocal8Bit().constData(),
                          journal->errorString().toLocal8Bit().constData());
        return false;
    }
    for (const JournalEntry& entry : entries) {
        batch.journaled.append(entry.id);
    }
    return true;
}

// After the batch: its entries go, those of recordings the transaction did not reach too (their
// rows are still there), except those whose files are still to be removed, which stay pending.
void clearJournal(State& cycle, const DeletionBatch& batch)
{
    DeletionJournal* journal = cycle.journal;
    QVector<qint64> pending;
    for (const BatchStep& step : batch.steps) {
        if (step.fileOutstanding()) {
            pending.append(qint64(step.record->id));
        }
    }
    QVector<qint64> done;
    const QSet<qint64> pendingSet(pending.cbegin(), pending.cend());
    for (const qint64 id : batch.journaled) {
        if (!pendingSet.contains(id)) {
            done.append(id);
        }
    }
    if (!pending.isEmpty()) {
        journal->markPending(pending);
    }
    if (!done.isEmpty() && !journal->remove(done, false)) {
        zv_util::logError("The deletion journal %s could not be cleared (%s), its entries "
                          "are finished at the next cycle",
                          journal->fileName().toLocal8Bit().constData(),
                          journal->errorString().toLocal8Bit().constData());
    }
}

// Nothing of the batch happened (its transaction did not commit, or never began): its journal
// entries go, its rows stay.
void dropJournaled(State& cycle, const DeletionBatch& batch)
{
    if (!batch.journaled.isEmpty()) {
        cycle.journal->remove(batch.journaled);
    }
}

// The database stayed locked: deleting ends for the cycle. Nothing of the batch happened, so
// its journal entries go.
void endForLockOut(State& cycle, const DeletionBatch& batch, const QString& failure)
{
    cycle.lockedOut = true;
    const BatchStep* first = batch.firstCandidate();
    zv_util::logError(
        "The archive database stayed locked beyond the busy timeout (%s), deleting ends "
        "for this cycle; the recording %llu and those after it wait for the next cycle: "
        "%s",
        failure.toLocal8Bit().constData(),
        static_cast<unsigned long long>(first != nullptr ? first->record->id : 0),
        first != nullptr ? first->path->toUtf8().constData() : "");
    dropJournaled(cycle, batch);
}

// The recordings of the batch, in order, each with its lines as if it were deleted alone.
void logBatch(const DeletionBatch& batch, CycleReport* report, bool journaled)
{
    for (const BatchStep& step : batch.steps) {
        platform::keepAlive();
        const QString& path = *step.path;
        const QByteArray pathText = path.toUtf8();
        const VideoEventRecord& record = *step.record;
        if (!step.verdict.refusal.isEmpty()) {
            zv_util::logError("The recording %llu is not deleted, %s: %s",
                              static_cast<unsigned long long>(record.id),
                              step.verdict.refusal.toUtf8().constData(), pathText.constData());
            if (report != nullptr) {
                report->recordingRefused();
            }
            continue;
        }
        if (!step.candidate) {
            continue;
        }
        if (!step.deleted) {
            for (const QString& line : step.rowErrors) {
                zv_util::logError("%s", line.toUtf8().constData());
            }
            zv_util::logInfo("Remove from db is error, go to next record");
            if (report != nullptr) {
                report->deletionFailed();
            }
            continue;
        }
        zv_util::logInfo("File removed, remove from db %s", pathText.constData());
        if (report != nullptr) {
            report->rowDeleted(record.fileSize, record.cameraName, record.startTime);
        }

        switch (step.action) {
        case BatchStep::Action::KeptUnknown:
            // The lookup did not see this row name its file (it failed, or the row changed
            // since it was selected): who else names the file is unknown, so it stays for
            // now. Its journal entry stays too: the next cycle looks again and removes the
            // file if no row names it then.
            zv_util::logError("File kept, the records naming it could not be looked up %s",
                              pathText.constData());
            continue;
        case BatchStep::Action::KeptShared:
            zv_util::logInfo("File kept, %d other records still name it %s", step.otherNamers,
                             pathText.constData());
            continue;
        case BatchStep::Action::NotOnDisk:
            zv_util::logInfo("The file is not on the disk, the service could not delete it  %s",
                             pathText.constData());
            continue;
        case BatchStep::Action::Remove:
        case BatchStep::Action::None:
            break;
        }
        if (!step.removed) {
            if (step.missing) {
                zv_util::logInfo(
                    "The file is not on the disk, the service could not delete it  %s",
                    pathText.constData());
            } else if (journaled) {
                zv_util::logError("The file could not be removed (%s), it stays in the "
                                  "deletion journal and is tried again at the next cycle %s",
                                  step.failure.toLocal8Bit().constData(), pathText.constData());
            } else {
                zv_util::logError("The file could not be removed (%s) %s",
                                  step.failure.toLocal8Bit().constData(), pathText.constData());
            }
            continue;
        }
        zv_util::logInfo("File to delete %s", pathText.constData());
        if (report != nullptr) {
            report->fileRemoved(record.path, record.fileSize);
        }
        if (!step.removesFolder) {
            continue;  // later files of the batch were still in its day folder
        }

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
        if (step.folderRemoved) {
            zv_util::logInfo("Folder has been deleted %s", folder.toUtf8().constData());
        }
    }
}

}  // namespace

FileDeleter::FileDeleter(const QString& path) : VideoArchiveClient(path) {}

FileDeleter::~FileDeleter() = default;

DeletionCycle::State& FileDeleter::state() const
{
    if (m_cycle != nullptr) {
        return m_cycle->d;
    }
    if (!m_ownCycle) {
        m_ownCycle = std::make_unique<DeletionCycle>();
    }
    return m_ownCycle->d;
}

bool FileDeleter::haltRequested() const
{
    return platform::stopRequested() || state().lockedOut;
}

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
    if (n <= 0) {
        return;
    }
    if (m_report != nullptr) {
        m_report->beginBatch(records.at(0).cameraName,
                             records.at(0).path.section(kBackslash, 0, 0), n);
    }
    State& cycle = state();
    QSqlDatabase db = sharedConnection();

    int next = 0;
    while (next < n && !haltRequested()) {
        // A long run of deletions is progress: the service manager's watchdog stays fed.
        platform::keepAlive();
        const bool journaled = journalUsable(cycle);
        DeletionBatch batch = DeletionBatch::choose(cycle.checks, paths, records, next, n,
                                                    batchLimit(cycle, journaled, m_fixedBatch));
        // The files' read-only marks are cleared while the batch is journaled and committed.
        BatchRemoval removal(batch);

        if (journaled && !writeJournal(cycle, batch)) {
            continue;  // the same recordings again, one per transaction
        }

        // Who else names the batch's files: read before the transaction, the rows added since
        // inside it, while the recorder cannot add more.
        FileNamers namers(batch.names);
        if (db.isOpen()) {
            namers.lookUp(db, cycle.names);
        }

        // No transaction begins once the process is asked to stop: a read above may have given
        // up its wait for the database, and the stop is not to wait for one either.
        if (platform::stopRequested()) {
            dropJournaled(cycle, batch);
            return;
        }
        DeletionTransaction transaction(db, cycle.pacing, m_fixedBatch);
        transaction.run(batch, [&] { namers.lookUpNewer(db); });
        if (transaction.lockedOut()) {
            endForLockOut(cycle, batch, transaction.failure());
            return;
        }
        if (transaction.interrupted()) {
            dropJournaled(cycle, batch);
            return;  // the stop request ends the cycle
        }

        if (namers.known()) {
            namers.resolve(cycle.checks);
        }
        removal.run(batch, namers, cycle.checks);

        logBatch(batch, m_report, journaled);
        if (journaled) {
            clearJournal(cycle, batch);
        }
        next = batch.next(n);
    }
}

void FileDeleter::finishJournal()
{
    State& cycle = state();
    if (cycle.journal == nullptr || !cycle.journal->isOpen()) {
        return;
    }
    QSqlDatabase db = sharedConnection();
    replayJournal(db, *cycle.journal, cycle.checks, cycle.names);
}
