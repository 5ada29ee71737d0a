// TransactionPacing: how long the deleter holds the archive database and how long it leaves it
// free, over one cleaning cycle. The recorder writes the same database; each of the deleter's
// write transactions makes it wait, so a transaction's rows get a time budget, its size follows
// the measured pace of the transactions before it, and the next one begins only after a gap.
//
// The gap is what the recorder's next try needs. A writer that finds the database taken sleeps
// in SQLite's busy handler, in growing steps (1, 2, 5, 10, 15, 20, 25 ms and on to 100 ms), and
// tries again after each; a writer that began to wait during a transaction may be in the middle
// of any step up to the one its wait has reached when the transaction ends. A gap shorter than
// that step lets the next transaction begin before the writer tries again, and it waits through
// that one too: the worst waits come from writers caught twice or more. So the gap after a
// transaction covers the longest step a writer that waited through it can be in. What happens
// between two transactions anyway (the files of the last one removed, the next one journaled
// and its names looked up) fills the gap; only the rest of it is slept.
//
// The hold itself is the rows' time and what is not rows: the BEGIN, the names added since the
// lookup, and the COMMIT with its flushes, whose time is the disk's. A writer caught at the start
// of a hold tries again 18 and 33 ms later; a hold within that waits it at most 33 ms, a longer
// one 53 or more. So the rows get what the hold has left once the rest, as the last transactions
// took it, is counted: the full budget while the disk flushes quickly, less while it is slow, and
// the batches shrink with it. Lives in the cycle's DeletionCycle; main thread only.
#pragma once

#include <QElapsedTimer>

class TransactionPacing
{
public:
    TransactionPacing();

    // Recordings for the next transaction: `fixedSize` when above 0, else as many as the
    // budget held at the pace of the transactions before (a first one gets a small batch).
    int batchSize(int fixedSize) const;

    // Whether a transaction that has deleted `tried` rows, which took `elapsedMs`, ends here
    // with the rest of its batch left for the next one. Never with a fixed size, never before
    // its first row.
    bool rowsBudgetSpent(int fixedSize, int tried, qint64 elapsedMs) const;
    // The time the next transaction's rows may take, in ms.
    double rowsBudgetMs() const;

    // Before a BEGIN: sleeps until the gap after the last transaction's end has passed.
    void waitForGap() const;
    // A transaction ended (committed or rolled back) after holding the database `heldMs` (from
    // its BEGIN to its end): the gap starts now.
    void transactionEnded(qint64 heldMs);

    // The gap after a transaction that held the database `heldMs`, in ms: a writer that began
    // to wait at any moment of it tries again within the gap.
    static qint64 gapMs(qint64 heldMs);
    // A committed transaction deleted `tried` rows in `rowsMs` of the hold transactionEnded
    // was told: learns what the rest of the hold took and sizes the next one.
    void rowsTimed(int tried, double rowsMs);

private:
    int m_batchSize;
    QElapsedTimer m_sinceEnd;  // started at each transaction's end
    qint64 m_gapMs = 0;        // the gap after the last one
    qint64 m_heldMs = 0;       // the last one's hold
    double m_restMs = 0;       // what is not rows in a hold: the slowest of late, fading
};
