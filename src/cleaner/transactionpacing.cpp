#include "cleaner/transactionpacing.h"

#include <QThread>
#include <QtGlobal>

namespace {

// How long the guarded DELETEs of one transaction may take, in ms. The COMMIT comes on top: its
// flushes cost the same for one row as for a thousand, so they do not shrink the batch; the
// recorder waits at most about this plus one COMMIT (and its own retry delay) for an insert.
const qint64 kRowsBudgetMs = 8;
// The least time between a COMMIT and the next BEGIN, in ms: long enough for a writer whose
// busy handler sleeps between tries (SQLite's waits 1, 2, 5, 10 ms…) to find the database free.
const qint64 kGapMs = 5;
// Recordings per transaction: the first transaction's, the fewest and the most.
const int kFirstBatchSize = 32;
const int kMinBatchSize = 8;
const int kMaxBatchSize = 1000;

}  // namespace

TransactionPacing::TransactionPacing() : m_batchSize(kFirstBatchSize) {}

int TransactionPacing::batchSize(int fixedSize) const
{
    return fixedSize > 0 ? fixedSize : m_batchSize;
}

bool TransactionPacing::rowsBudgetSpent(int fixedSize, int tried, qint64 elapsedMs) const
{
    return fixedSize == 0 && tried > 0 && elapsedMs >= kRowsBudgetMs;
}

void TransactionPacing::waitForGap() const
{
    if (m_sinceEnd.isValid() && m_sinceEnd.elapsed() < kGapMs) {
        QThread::msleep(static_cast<unsigned long>(kGapMs - m_sinceEnd.elapsed()));
    }
}

void TransactionPacing::transactionEnded()
{
    m_sinceEnd.start();
}

void TransactionPacing::rowsTimed(int tried, double rowsMs)
{
    // The next transaction's size from this one's time: as many rows as fit in the budget at
    // this one's pace, growing at most twofold.
    const double perRow = qMax(0.001, rowsMs / tried);
    const int fit = int(double(kRowsBudgetMs) * 0.8 / perRow);
    m_batchSize = qBound(kMinBatchSize, qMin(fit, m_batchSize * 2), kMaxBatchSize);
}
