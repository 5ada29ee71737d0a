#include "cleaner/deletiontransaction.h"

#include "cleaner/deletionbatch.h"
#include "cleaner/transactionpacing.h"
#include "platform/stopsignal.h"
#include "zv_util/log.h"

#include <QElapsedTimer>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <limits>

namespace {

// Only an unprotected row goes, so a recording protected after it was selected stays.
const QString kDeleteStatement =
    QStringLiteral("DELETE FROM VideoEvents WHERE ID=? AND ProtectedRec IS NULL");

// Whether a failed statement failed because another connection held the database.
bool isLockError(const QSqlError& error)
{
    const QString code = error.nativeErrorCode();
    // SQLITE_BUSY, SQLITE_LOCKED and their extended codes.
    bool ok = false;
    const int number = code.toInt(&ok);
    return ok && ((number & 0xff) == 5 || (number & 0xff) == 6);
}

// The guarded deletion of one row inside the open transaction: the row goes only when it is
// the only row with its ID and unprotected. `error` tells a failure from a held lock.
enum class RowResult { Deleted, Kept, Failed };

RowResult deleteRow(QSqlQuery& count, QSqlQuery& remove, const VideoEventRecord& record,
                    QStringList* lines, QSqlError* error)
{
    if (record.id == 0 || record.id > quint64(std::numeric_limits<qint64>::max())) {
        lines->append(QStringLiteral("VideoArchiveClient deleteEvent ID %1 names no row, nothing "
                                     "deleted")
                          .arg(record.id));
        return RowResult::Kept;
    }
    const qlonglong id = qlonglong(record.id);
    count.addBindValue(id);
    if (!count.exec() || !count.next()) {
        *error = count.lastError();
        count.finish();
        return RowResult::Failed;
    }
    const int total = count.value(0).toInt();
    const int unprotected = count.value(1).toInt();
    count.finish();
    // As a DELETE of the unprotected rows followed by a count of those left would see them: a
    // protected row sharing the ID is a twin that names the same file.
    if (unprotected != 1 || total != 1) {
        lines->append(
            QStringLiteral("VideoArchiveClient deleteEvent ID %1: %2 rows matched, nothing deleted")
                .arg(record.id)
                .arg(unprotected == 1 ? total : unprotected));
        return RowResult::Kept;
    }
    remove.addBindValue(id);
    if (!remove.exec()) {
        *error = remove.lastError();
        return RowResult::Failed;
    }
    if (remove.numRowsAffected() != 1) {
        return RowResult::Kept;
    }
    return RowResult::Deleted;
}

}  // namespace

DeletionTransaction::DeletionTransaction(QSqlDatabase db, TransactionPacing& pacing,
                                         int fixedSize)
    : m_db(std::move(db)), m_pacing(pacing), m_fixedSize(fixedSize)
{
}

void DeletionTransaction::run(DeletionBatch& batch, const std::function<void()>& whileHeld)
{
    m_open = m_db.isOpen();
    if (batch.candidates > 0 && m_open) {
        m_pacing.waitForGap();
        m_held.start();
        QSqlQuery begin(m_db);
        if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
            failedWith(begin.lastError());
            m_open = (m_lockedOut || m_interrupted) ? true : m_db.isOpen();
            if (m_failure.isEmpty()) {
                m_failure = QStringLiteral("the transaction did not begin");
            }
        } else {
            whileHeld();
            deleteRows(batch);
            end();
        }
    }

    if (!m_failure.isEmpty()) {
        // Nothing of this batch happened: its rows stay, its files are not touched.
        for (BatchStep& step : batch.steps) {
            step.deleted = false;
            step.rowErrors.clear();
        }
    }
    if (m_lockedOut) {
        return;
    }
    if (m_interrupted) {
        zv_util::logInfo(
            "The deletion of %d recordings was not committed, the service is "
            "stopping; their rows stay for the next cycle",
            batch.candidates);
        return;
    }
    if (!m_failure.isEmpty() && m_open) {
        zv_util::logError("The deletion of %d recordings was not committed (%s), their rows "
                          "stay for the next cycle",
                          batch.candidates, m_failure.toLocal8Bit().constData());
    }
    if (m_failure.isEmpty() && m_tried > 0) {
        m_pacing.rowsTimed(m_tried, m_rowsMs);
    }
}

// The guarded DELETEs, in the batch's order, until a row fails or the time budget is spent.
void DeletionTransaction::deleteRows(DeletionBatch& batch)
{
    QSqlQuery countQuery(m_db);
    QSqlQuery removeQuery(m_db);
    countQuery.setForwardOnly(true);
    const bool prepared =
        countQuery.prepare(
            QStringLiteral("SELECT COUNT(*), COUNT(CASE WHEN ProtectedRec IS NULL THEN 1 END) "
                           "FROM VideoEvents WHERE ID=?")) &&
        removeQuery.prepare(kDeleteStatement);
    if (!prepared) {
        m_failure = countQuery.lastError().text() + removeQuery.lastError().text();
    }
    QElapsedTimer rowsTime;
    rowsTime.start();
    for (int s = 0; prepared && s < batch.steps.size(); ++s) {
        BatchStep& step = batch.steps[s];
        if (!step.candidate) {
            continue;
        }
        // A transaction that has held the database for its share of time ends here; the rest
        // of the batch waits for the next one.
        if (m_pacing.rowsBudgetSpent(m_fixedSize, m_tried, rowsTime.elapsed())) {
            batch.steps.resize(s);
            break;
        }
        QSqlError error;
        const RowResult result =
            deleteRow(countQuery, removeQuery, *step.record, &step.rowErrors, &error);
        step.tried = true;
        ++m_tried;
        if (result == RowResult::Failed) {
            failedWith(error);
            break;
        }
        step.deleted = result == RowResult::Deleted;
    }
    m_rowsMs = rowsTime.nsecsElapsed() / 1000000.0;
    countQuery.finish();
    removeQuery.finish();
}

// COMMIT when every row went through, else ROLLBACK; the pacing's gap starts either way.
void DeletionTransaction::end()
{
    QSqlQuery commit(m_db);
    if (m_failure.isEmpty() && !commit.exec(QStringLiteral("COMMIT"))) {
        failedWith(commit.lastError());
        if (m_failure.isEmpty()) {
            m_failure = QStringLiteral("the commit failed");
        }
    }
    if (!m_failure.isEmpty()) {
        // A COMMIT that did not get the database leaves the transaction open: nothing of it
        // is on disk until this ends it.
        QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
    }
    m_pacing.transactionEnded(m_held.elapsed());
}

void DeletionTransaction::failedWith(const QSqlError& error)
{
    m_failure = error.text();
    if (isLockError(error)) {
        // The wait for the database gives up as soon as the process is asked to stop: a lock
        // error then is the stop, not a database held beyond the busy timeout.
        m_interrupted = platform::stopRequested();
        m_lockedOut = !m_interrupted;
    }
}
