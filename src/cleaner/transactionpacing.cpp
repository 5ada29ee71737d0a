#include "cleaner/transactionpacing.h"

#include <QThread>
#include <QtGlobal>

namespace {

// How long the guarded DELETEs of one transaction may take, in ms, while the rest of its hold is
// quick; the least they get however slow the rest is.
const qint64 kRowsBudgetMs = 8;
const qint64 kLeastRowsBudgetMs = 2;
// A whole hold, BEGIN to the end of the COMMIT, aims at no more than this, in ms: below the
// writer's try at 33 ms with room for a flush slower than the last ones.
const qint64 kHoldAimMs = 24;
// How fast a slow rest is forgotten, per transaction: a disk that was slow a moment ago is likely
// slow still.
const double kRestFading = 0.8;
// The least time between a COMMIT and the next BEGIN, in ms.
const qint64 kGapMs = 5;
// The steps SQLite's busy handler sleeps between a writer's tries, in ms: after the last one,
// that one again and again.
const qint64 kRetrySleepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
// On top of the writer's step: its try itself (a commit of one row) and the scheduler's delay in
// waking it.
const qint64 kTryMs = 2;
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
    return fixedSize == 0 && tried > 0 && double(elapsedMs) >= rowsBudgetMs();
}

double TransactionPacing::rowsBudgetMs() const
{
    return qBound(double(kLeastRowsBudgetMs), double(kHoldAimMs) - m_restMs,
                  double(kRowsBudgetMs));
}

qint64 TransactionPacing::gapMs(qint64 heldMs)
{
    // A writer that has waited `heldMs` sleeps in the step that wait has reached; one that
    // began later, in that step or an earlier, shorter one.
    qint64 waited = 0;
    qint64 step = kRetrySleepsMs[0];
    for (const qint64 sleep : kRetrySleepsMs) {
        step = sleep;
        if (heldMs < waited + sleep) {
            break;
        }
        waited += sleep;
    }
    return qMax(kGapMs, step + kTryMs);
}

void TransactionPacing::waitForGap() const
{
    if (m_sinceEnd.isValid() && m_sinceEnd.elapsed() < m_gapMs) {
        QThread::msleep(static_cast<unsigned long>(m_gapMs - m_sinceEnd.elapsed()));
    }
}

void TransactionPacing::transactionEnded(qint64 heldMs)
{
    m_heldMs = heldMs;
    m_gapMs = gapMs(heldMs);
    m_sinceEnd.start();
}

void TransactionPacing::rowsTimed(int tried, double rowsMs)
{
    // What the hold spent on other than rows; the slowest of late counts.
    m_restMs = qMax(qMax(0.0, double(m_heldMs) - rowsMs), m_restMs * kRestFading);
    // The next transaction's size from this one's time: as many rows as fit in the budget at
    // this one's pace, growing at most twofold.
    const double perRow = qMax(0.001, rowsMs / tried);
    const int fit = int(rowsBudgetMs() * 0.8 / perRow);
    m_batchSize = qBound(kMinBatchSize, qMin(fit, m_batchSize * 2), kMaxBatchSize);
}
