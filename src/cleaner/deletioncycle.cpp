/*
 * Holds the cycle's shared state, seeded with the caller's journal.
 */
#include "cleaner/deletioncycle.h"

DeletionCycle::DeletionCycle(DeletionJournal* journal)
{
    d.journal = journal;
}

DeletionCycle::~DeletionCycle() = default;

bool DeletionCycle::lockedOut() const
{
    return d.lockedOut;
}
