// DeletionTransaction: deletes the rows of one batch in one write transaction on the shared
// connection: BEGIN IMMEDIATE (taking the write lock at once, so that a locked database shows
// before any row), a guarded DELETE per row, then COMMIT, or ROLLBACK when anything failed, in
// which case nothing of the batch happened: its rows stay and none counts as deleted.
//
// A row goes only when it is the only row with its ID and it is unprotected: a protected row
// sharing the ID is a twin that names the same file, and a recording protected after it was
// selected stays. The pacing (transactionpacing.h) decides when the transaction may begin and
// when it has held the database long enough; the steps it did not reach go to the next one.
// A transaction that could not get the database within the busy timeout is "locked out": the
// caller ends deleting for the cycle. One whose wait for the database a stop request ended
// (archive_db/lockwait.h: the wait gives up at once) is "interrupted": rolled back like a
// failed COMMIT, its rows stay and nothing of it is touched, and the caller ends the cycle.
// Main thread only.
#pragma once

#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class QSqlError;
struct DeletionBatch;
class TransactionPacing;

class DeletionTransaction
{
public:
    // On the connection `db`, paced by `pacing`; `fixedSize` above 0 turns the time budget off.
    DeletionTransaction(QSqlDatabase db, TransactionPacing& pacing, int fixedSize);

    // Deletes the rows of the batch's candidates, in order, and marks each step tried and
    // deleted (or with the lines of why its row stayed). The steps after the last one the time
    // budget allowed are cut from the batch. `whileHeld` runs once the database is held,
    // before the first DELETE. Nothing happens without candidates or with a closed database.
    // A failure is logged while the database is open, unless it is a lock-out (the caller
    // says that, and ends deleting for the cycle); an interruption is logged as one.
    void run(DeletionBatch& batch, const std::function<void()>& whileHeld);

    // The transaction could not get the database within the busy timeout.
    bool lockedOut() const { return m_lockedOut; }
    // A stop request ended the transaction's wait for the database.
    bool interrupted() const { return m_interrupted; }
    // Why the transaction did not commit; empty when it did (or never began for want of rows).
    QString failure() const { return m_failure; }

private:
    void deleteRows(DeletionBatch& batch);
    void end();
    // A statement failed with `error`: why, and whether it was a lock-out or a stop.
    void failedWith(const QSqlError& error);

    QSqlDatabase m_db;
    TransactionPacing& m_pacing;
    int m_fixedSize = 0;
    bool m_open = false;
    bool m_lockedOut = false;
    bool m_interrupted = false;
    QString m_failure;
    int m_tried = 0;
    double m_rowsMs = 0.0;
    QElapsedTimer m_held;  // from the BEGIN on
};
