// BatchRemoval: removes the files and day folders of one batch once its transaction is over.
//
// From the start of the batch, the read-only marks of its files on disk are cleared (owner read
// and write added) on a thread of their own while the batch is journaled and its rows deleted;
// the result does not matter, a failure shows in the removal. Once the transaction is over,
// what becomes of each deleted recording's file is decided in the batch's order, before any
// file is touched (who else names a file changes as the batch's own rows are passed): it stays
// while another row names it or while who names it is unknown, and is removed otherwise. The
// removals run on a few threads: each mostly waits on the disk (freeing and discarding the
// file's blocks), and these overlap. A day folder can only be empty after the batch's last
// removal in it, so only that one tries to remove the folder, as it would have found the folder
// holding the later files. Nothing is logged here: the deleter logs every step in order.
// Main thread only; its own threads touch only the batch's files.
#pragma once

#include <QStringList>

#include <thread>

struct DeletionBatch;
class FileNamers;
class RecordingChecks;

class BatchRemoval
{
public:
    // Starts clearing the read-only marks of the batch's files on disk (batch.files).
    explicit BatchRemoval(const DeletionBatch& batch);
    // Waits for the marks, should the batch end before run.
    ~BatchRemoval();

    BatchRemoval(const BatchRemoval&) = delete;
    BatchRemoval& operator=(const BatchRemoval&) = delete;

    // Decides the fate of each deleted recording's file with `namers` (resolved), waits for
    // the marks, removes the files, then the day folders as said above; a removed day folder
    // is forgotten by `checks`.
    void run(DeletionBatch& batch, FileNamers& namers, RecordingChecks& checks);

private:
    void waitForMarks();

    const QStringList m_files;
    std::thread m_marks;
};
