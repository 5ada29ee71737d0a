// DeletionCycle: what the deleters of one cleaning cycle share, created per cycle and handed to
// both policies' deleters (FileDeleter::setDeletionCycle): the deletion journal and whether it
// failed, the folders' checks (each folder resolved once per cycle), the index of file names,
// the pacing of the transactions, and whether deleting ended for the cycle because the database
// stayed locked. Main thread only, like the cycle.
#pragma once

#include "cleaner/nameindex.h"
#include "cleaner/recordingchecks.h"
#include "cleaner/transactionpacing.h"

class DeletionJournal;

class DeletionCycle
{
public:
    // `journal` (kept by the caller, may be one that did not open) records each transaction's
    // recordings before it commits. Without one (nullptr: tests and tools), rows are deleted
    // in transactions all the same, without a journal and without a line about it.
    explicit DeletionCycle(DeletionJournal* journal = nullptr);
    ~DeletionCycle();

    DeletionCycle(const DeletionCycle&) = delete;
    DeletionCycle& operator=(const DeletionCycle&) = delete;

    // True once a transaction could not get the database within the busy timeout.
    bool lockedOut() const;

    // The deleter's working state, kept from one batch to the next; each part works on its own.
    struct State
    {
        DeletionJournal* journal = nullptr;
        bool journalFailed = false;  // its ERROR was logged: one recording per transaction
        bool lockedOut = false;
        RecordingChecks checks;
        NameIndex names;
        TransactionPacing pacing;
    };

private:
    friend class FileDeleter;
    State d;
};
