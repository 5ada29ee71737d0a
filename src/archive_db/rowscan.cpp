/*
 * Walks VideoEvents in rowid windows through prepared SQLite statements on the default connection.
 * kWindowEnd finds where each window ends, and the rows statement reads that window's rows meeting
 * the condition. All the rows of a window are stored and the statement is reset before `visit`
 * sees any of them, so no statement is active during the callback. A run starts above `above`, and
 * m_highest ends at the end of the last window visited.
 */
#include "archive_db/rowscan.h"

#include "archive_db/sqlitehandle.h"
#include "platform/servicenotify.h"
#include "zv_util/log.h"

#include <QByteArray>

#include <sqlite3.h>

#include <limits>
#include <vector>

namespace {

// run() copies this once per run, so a change made during a run applies only to later runs.
int g_windowRows = RowScan::kWindowRows;

// The rowid ending the window that starts at ?1 and holds ?2 rows, or, for the last window, the
// highest rowid there is.
const char* const kWindowEnd =
    "SELECT (SELECT rowid FROM VideoEvents WHERE rowid >= ?1 ORDER BY rowid LIMIT 1 OFFSET ?2), "
    "(SELECT max(rowid) FROM VideoEvents)";
const char* const kRows =
    "SELECT rowid, StartTime, ID, GIndex, PathID FROM VideoEvents WHERE rowid >= ? AND "
    "rowid <= ?";
// These are the same column positions as kRows, with NULL for StartTime and ID, so one reading
// loop serves both.
const char* const kJoinColumns =
    "SELECT rowid, NULL, NULL, GIndex, PathID FROM VideoEvents WHERE rowid >= ? AND "
    "rowid <= ?";

void logFailure(sqlite3* connection)
{
    zv_util::logError("SQLiteClient select last error %s",
                      connection != nullptr ? sqlite3_errmsg(connection) : "no open database");
}

// Integers are bound as int64, doubles as double, null as NULL, and anything else as UTF-8 text.
// SQLITE_TRANSIENT makes SQLite copy the text, because `text` is gone when this returns.
bool bind(sqlite3_stmt* statement, int index, const QVariant& value)
{
    switch (value.userType()) {
        case QMetaType::Int:
        case QMetaType::UInt:
        case QMetaType::LongLong:
        case QMetaType::ULongLong:
            return sqlite3_bind_int64(statement, index, value.toLongLong()) == SQLITE_OK;
        case QMetaType::Double:
            return sqlite3_bind_double(statement, index, value.toDouble()) == SQLITE_OK;
        default: {
            if (value.isNull()) {
                return sqlite3_bind_null(statement, index) == SQLITE_OK;
            }
            const QByteArray text = value.toString().toUtf8();
            return sqlite3_bind_text(statement, index, text.constData(), text.size(),
                                     SQLITE_TRANSIENT) == SQLITE_OK;
        }
    }
}

}  // namespace

namespace rowscan {

// The rowid breaks ties, so two distinct rows never compare equal.
int compareKeys(const ScannedRow& a, const ScannedRow& b)
{
    int c = storedvalue::compare(a.start, b.start);
    if (c == 0) {
        c = storedvalue::compare(a.id, b.id);
    }
    if (c == 0 && a.rowId != b.rowId) {
        c = a.rowId < b.rowId ? -1 : 1;
    }
    return c;
}

}  // namespace rowscan

void RowScan::setWindowRows(int rows)
{
    g_windowRows = qMax(1, rows);
}

RowScan::RowScan(const QString& condition, const QVariantList& values, bool keys)
    : m_condition(condition), m_values(values), m_keys(keys)
{
}

bool RowScan::run(std::optional<qint64> above, const std::function<void(const ScannedRow&)>& visit)
{
    // A run that finds nothing above `above` leaves m_highest where the previous scan stopped.
    m_highest = above;
    sqlite3* connection = sqlitehandle::ofDefault();
    const QByteArray columns(m_keys ? kRows : kJoinColumns);
    const QByteArray rowsText = m_condition.trimmed().isEmpty()
                                    ? columns
                                    : columns + " AND (" + m_condition.toUtf8() + ')';
    const sqlitehandle::Statement ends = sqlitehandle::prepare(connection, kWindowEnd);
    const sqlitehandle::Statement rows = sqlitehandle::prepare(connection, rowsText.constData());
    if (!ends || !rows) {
        logFailure(connection);
        return false;
    }
    // The condition's values start at index 3, because ?1 and ?2 of the rows statement are the
    // window bounds.
    for (int i = 0; i < m_values.size(); ++i) {
        if (!bind(rows.get(), i + 3, m_values.at(i))) {
            logFailure(connection);
            return false;
        }
    }
    // No rowid can lie above the maximum, and returning here also keeps `*above + 1` from
    // overflowing.
    if (above && *above == std::numeric_limits<qint64>::max()) {
        return true;
    }
    qint64 from = above ? *above + 1 : std::numeric_limits<qint64>::min();
    const int windowRows = g_windowRows;
    std::vector<ScannedRow> window;
    for (;;) {
        platform::keepAlive();
        // Where the window ends.
        sqlite3_stmt* e = ends.get();
        // With OFFSET windowRows - 1, the window ends at the windowRows-th rowid from `from`. For
        // example, 20000 rows with dense rowids from 1 end at 20000.
        if (sqlite3_bind_int64(e, 1, from) != SQLITE_OK ||
            sqlite3_bind_int(e, 2, windowRows - 1) != SQLITE_OK || sqlite3_step(e) != SQLITE_ROW) {
            sqlite3_reset(e);
            logFailure(connection);
            return false;
        }
        // A NULL first column means fewer than a window's rows remain, so the window runs to
        // max(rowid). A NULL second column means the table is empty.
        const bool last = sqlite3_column_type(e, 0) == SQLITE_NULL;
        const bool empty = sqlite3_column_type(e, 1) == SQLITE_NULL;
        const qint64 to = sqlite3_column_int64(e, last ? 1 : 0);
        if (sqlite3_reset(e) != SQLITE_OK) {
            logFailure(connection);
            return false;
        }
        // The highest rowid is below `from`, so nothing new is there.
        if (empty || to < from) {
            return true;  // nothing above `from`
        }

        // Its rows that meet the condition, read before they are looked at.
        window.clear();
        sqlite3_stmt* s = rows.get();
        if (sqlite3_bind_int64(s, 1, from) != SQLITE_OK ||
            sqlite3_bind_int64(s, 2, to) != SQLITE_OK) {
            logFailure(connection);
            return false;
        }
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(s)) == SQLITE_ROW) {
            ScannedRow row;
            row.rowId = sqlite3_column_int64(s, 0);
            row.start = StoredValue::fromColumn(s, 1, true);
            row.id = StoredValue::fromColumn(s, 2, true);
            row.gIndex = StoredValue::fromColumn(s, 3, false);
            row.pathId = StoredValue::fromColumn(s, 4, false);
            window.push_back(std::move(row));
        }
        const int reset = sqlite3_reset(s);
        if (step != SQLITE_DONE || reset != SQLITE_OK) {
            logFailure(connection);
            return false;
        }
        for (const ScannedRow& row : window) {
            visit(row);
        }
        // m_highest advances only after a window's rows were all visited.
        m_highest = to;
        // Stopping at the largest rowid keeps `to + 1` from overflowing.
        if (last || to == std::numeric_limits<qint64>::max()) {
            return true;
        }
        from = to + 1;
    }
}
