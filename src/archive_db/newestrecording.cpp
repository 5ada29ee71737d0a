/*
 * Finds the newest StartTime not after a limit. EXPLAIN QUERY PLAN first tells whether the single
 * ordered query would seek an index, and if so that query alone answers. Otherwise rows are read
 * from the highest rowid down in windows of kWindowRows. Each window's max StartTime and the next
 * rowid below it come from one statement, until no rowid remains or the best value found reaches
 * `enough`. Each failure carries the connection's last error text.
 */
#include "archive_db/newestrecording.h"

#include <QVariant>

#include <limits>

namespace {

// Rows per window: a few milliseconds of reading each.
const int kWindowRows = 20000;

const QString kIndexedQuery = QStringLiteral(
    "SELECT StartTime AS Newest FROM VideoEvents WHERE StartTime <= ? ORDER BY StartTime DESC "
    "LIMIT 1");

// Whether the database answers kIndexedQuery through an index (a seek) rather than by reading
// the whole table and sorting it.
bool answeredByIndex(SQLiteClient& db)
{
    DataRows plan;
    bool ran = false;
    // Any number can be bound here, because only the plan's detail text is read.
    db.select(QStringLiteral("EXPLAIN QUERY PLAN ") + kIndexedQuery, {0.0}, plan, &ran);
    if (!ran || plan.isEmpty()) {
        return false;
    }
    for (const DataRow& row : qAsConst(plan)) {
        const QString detail = row.value(QStringLiteral("detail")).toString();
        // A temporary B-tree (a sort) or a line starting with SCAN disqualifies the plan even if
        // another line names an index. Then at least one line must name an INDEX, as in "SEARCH
        // VideoEvents USING INDEX …".
        if (detail.contains(QLatin1String("TEMP B-TREE")) ||
            detail.startsWith(QLatin1String("SCAN"))) {
            return false;
        }
    }
    for (const DataRow& row : qAsConst(plan)) {
        if (row.value(QStringLiteral("detail")).toString().contains(QLatin1String("INDEX"))) {
            return true;
        }
    }
    return false;
}

NewestStart failure(SQLiteClient& db)
{
    NewestStart result;
    // When the connection reports no text, a generic reason is given instead.
    result.error =
        db.lastErrorText().isEmpty() ? QStringLiteral("the read failed") : db.lastErrorText();
    return result;
}

}  // namespace

NewestStart newestStartTime(SQLiteClient& db, double notAfter, double enough)
{
    bool ran = false;
    if (answeredByIndex(db)) {
        DataRows rows;
        db.select(kIndexedQuery, {notAfter}, rows, &ran);
        if (!ran) {
            return failure(db);
        }
        NewestStart result;
        result.ok = true;
        result.found = !rows.isEmpty();
        result.oleDate =
            result.found ? rows.constFirst().value(QStringLiteral("Newest")).toDouble() : 0.0;
        return result;
    }

    DataRows top;
    db.select(QStringLiteral("SELECT max(rowid) AS Top FROM VideoEvents"), {}, top, &ran);
    if (!ran || top.size() != 1) {
        return failure(db);
    }
    NewestStart result;
    result.ok = true;
    QVariant high = top.constFirst().value(QStringLiteral("Top"));
    while (!high.isNull()) {
        DataRows low;
        // This finds the rowid kWindowRows - 1 rows below `high`, so [low, high] holds kWindowRows
        // rows. When fewer remain, `from` becomes the smallest qlonglong and the window reaches
        // the bottom of the table.
        db.select(QStringLiteral("SELECT rowid AS Low FROM VideoEvents WHERE rowid <= ? ORDER BY "
                                 "rowid DESC LIMIT 1 OFFSET ") +
                      QString::number(kWindowRows - 1),
                  {high}, low, &ran);
        if (!ran) {
            return failure(db);
        }
        const qlonglong from = low.isEmpty()
                                   ? std::numeric_limits<qlonglong>::min()
                                   : low.constFirst().value(QStringLiteral("Low")).toLongLong();
        DataRows window;
        // Next is the highest rowid below the window. It is NULL once the window reaches the
        // lowest row (with `from` at its minimum nothing is below), and that ends the loop.
        db.select(QStringLiteral("SELECT max(StartTime) AS Newest, (SELECT max(rowid) FROM "
                                 "VideoEvents WHERE rowid < ?) AS Next FROM VideoEvents WHERE "
                                 "rowid >= ? AND rowid <= ? AND StartTime <= ?"),
                  {from, from, high, notAfter}, window, &ran);
        if (!ran || window.size() != 1) {
            return failure(db);
        }
        const QVariant newest = window.constFirst().value(QStringLiteral("Newest"));
        // Rowid order is not time order, so a later window may hold a larger start time; only a
        // larger one replaces the best so far.
        if (!newest.isNull() && (!result.found || newest.toDouble() > result.oleDate)) {
            result.found = true;
            result.oleDate = newest.toDouble();
        }
        if (result.found && result.oleDate >= enough) {
            break;
        }
        high = window.constFirst().value(QStringLiteral("Next"));
    }
    return result;
}
