#include "cleaner/batchremoval.h"

#include "cleaner/deletionbatch.h"
#include "cleaner/filenamers.h"
#include "cleaner/recordingchecks.h"
#include "platform/fileops.h"
#include "platform/removability.h"

#include <QSet>
#include <QVector>

#include <atomic>
#include <functional>
#include <system_error>
#include <vector>

namespace {

// Threads removing a batch's files, and the least removals that make one more worth starting.
// A removal mostly waits on the disk (freeing and discarding the file's blocks): eight of them
// in flight removed a batch in 0.6 of the time four took, on two cores.
const int kRemovalThreads = 8;
const int kRemovalsPerThread = 4;

void clearMarks(const QStringList& files)
{
    for (const QString& file : files) {
        platform::addOwnerReadWrite(file);
    }
}

// Runs `one(i)` for every i below `count` on up to `threads` threads, the calling one
// included, and returns when all are done. A thread that cannot be created leaves its share
// to the others.
void spread(int count, int threads, const std::function<void(int)>& one)
{
    if (threads <= 1) {
        for (int i = 0; i < count; ++i) {
            one(i);
        }
        return;
    }
    std::atomic<int> next{0};
    const auto work = [&]() {
        for (int i = next++; i < count; i = next++) {
            one(i);
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(std::size_t(threads - 1));
    for (int t = 1; t < threads; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the ones there do the rest
        }
    }
    work();
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// Removes the files of the steps at `indexes` (distinct paths), on a few threads. Only the
// files are touched here.
void removeFiles(QVector<BatchStep>& steps, const QVector<int>& indexes)
{
    // Detached here, once: the threads only write their own steps through this.
    BatchStep* const data = steps.data();
    const auto removeOne = [data](int s) {
        BatchStep& step = data[s];
        step.removed = platform::removeFileOrLink(step.location.file);
        if (!step.removed) {
            step.missing = platform::lastFailureWasMissing();
            if (!step.missing) {
                step.failure = platform::lastFailureText();
            }
        }
    };
    const auto workers = int(qMin<qsizetype>(kRemovalThreads, indexes.size() / kRemovalsPerThread));
    spread(int(indexes.size()), workers, [&](int i) { removeOne(indexes.at(i)); });
}

}  // namespace

BatchRemoval::BatchRemoval(const DeletionBatch& batch) : m_files(batch.files)
{
    if (m_files.isEmpty()) {
        return;
    }
    try {
        m_marks = std::thread([this] { clearMarks(m_files); });
    } catch (const std::system_error&) {
        clearMarks(m_files);  // no thread to be had: done here, before the batch goes on
    }
}

BatchRemoval::~BatchRemoval()
{
    waitForMarks();
}

void BatchRemoval::waitForMarks()
{
    if (m_marks.joinable()) {
        m_marks.join();
    }
}

void BatchRemoval::run(DeletionBatch& batch, FileNamers& namers, RecordingChecks& checks)
{
    QVector<BatchStep>& steps = batch.steps;
    QVector<int> toRemove;
    QSet<QString> removing;
    QVector<int> again;  // a file already removed by an earlier recording of the batch
    for (int s = 0; s < steps.size(); ++s) {
        BatchStep& step = steps[s];
        if (!step.verdict.refusal.isEmpty() || !step.candidate || !step.deleted) {
            continue;
        }
        // The transaction deletes no ID beyond qint64.
        const qint64 id = qint64(step.record->id);
        const Location& location = step.location;
        const bool foundNaming = location.onDisk && namers.names(id, location.file);
        namers.forget(id);
        if (location.onDisk && !foundNaming) {
            step.action = BatchStep::Action::KeptUnknown;
        } else if (location.onDisk && namers.rowsNaming(location.file) > 0) {
            step.action = BatchStep::Action::KeptShared;
            step.otherNamers = namers.rowsNaming(location.file);
        } else if (!location.onDisk) {
            step.action = BatchStep::Action::NotOnDisk;
        } else {
            step.action = BatchStep::Action::Remove;
            if (removing.contains(location.file)) {
                again.append(s);
            } else {
                removing.insert(location.file);
                toRemove.append(s);
            }
        }
    }
    waitForMarks();
    removeFiles(steps, toRemove);
    // After the first removal of their file: each finds it gone, or fails as the first did.
    removeFiles(steps, again);

    // Only the batch's last removal in a day folder tries to remove it.
    QSet<QString> folderSeen;
    for (int s = steps.size() - 1; s >= 0; --s) {
        BatchStep& step = steps[s];
        if (step.action == BatchStep::Action::Remove && step.removed &&
            !folderSeen.contains(step.location.dayFolder)) {
            folderSeen.insert(step.location.dayFolder);
            step.removesFolder = true;
        }
    }
    for (BatchStep& step : steps) {
        if (step.removesFolder && platform::removeEmptyDirectory(step.location.dayFolder)) {
            step.folderRemoved = true;
            // Resolved again should a later recording name it.
            checks.forgetDayFolder(step.record->path + dayFolderName(step.record->startTime));
        }
    }
}
