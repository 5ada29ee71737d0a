// TransactionPacing: how long the deleter holds the archive database and how long it leaves it
// free, over one cleaning cycle. The recorder writes the same database; each of the deleter's
// write transactions makes it wait, so a transaction's rows get a time budget, its size follows
// the measured pace of the transactions before it, and the next one begins only after a short
// gap. Lives in the cycle's DeletionCycle; main thread only.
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

    // Before a BEGIN: sleeps until the gap after the last transaction's end has passed.
    void waitForGap() const;
    // A transaction ended (committed or rolled back): the gap starts now.
    void transactionEnded();
    // A committed transaction deleted `tried` rows in `rowsMs`: sizes the next one.
    void rowsTimed(int tried, double rowsMs);

private:
    int m_batchSize;
    QElapsedTimer m_sinceEnd;  // started at each transaction's end
};
