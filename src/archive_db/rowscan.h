// RowScan: the rows of VideoEvents that meet a condition on VideoEvents alone, read straight
// through SQLite in rowid order: the key columns (StartTime, ID, rowid), GIndex and PathID, each
// value as stored. For the selections that must read the whole table when no index of the
// recorder answers them, at the library's own speed.
//
// The table is read in windows of a fixed number of rows, each window two short statements (the
// rowid that ends it, then its rows that meet the condition), each reset before anything else
// happens: no lock is held between statements or while the caller looks at the rows, and a
// window takes a fraction of a millisecond whatever the table holds and however few rows meet
// the condition (windows count rows, not rowid values, so rowids far apart cost nothing and
// rowids below 1 or above 2^32 are read like any other). Rows added, changed or deleted while a
// scan runs are seen or not, as with any read in pages; a scan tells the highest rowid it
// covered, so that a later scan can take only the rows added above it.
//
// Main thread only (the shared connection of SQLiteClient).
#pragma once

#include "archive_db/storedvalue.h"

#include <QString>
#include <QVariantList>
#include <QtGlobal>

#include <functional>
#include <optional>

// One row as a scan reads it.
struct ScannedRow
{
    qint64 rowId = 0;
    StoredValue start;  // StartTime
    StoredValue id;     // ID
    StoredValue gIndex;
    StoredValue pathId;
};

namespace rowscan {

// <0, 0, >0 in the order of (StartTime, ID, rowid) as SQLite orders them.
int compareKeys(const ScannedRow& a, const ScannedRow& b);

}  // namespace rowscan

class RowScan
{
public:
    // Rows looked at per window; tests make it small to cross many window boundaries.
    static constexpr int kWindowRows = 4000;
    static void setWindowRows(int rows);

    // `condition`: an expression over VideoEvents alone, its columns qualified, with `values`
    // (integers, reals, texts) bound to its "?"s; empty: every row. Without `keys`, the rows
    // come without StartTime and ID (NULL), which a scan that only counts does not read.
    explicit RowScan(const QString& condition = QString(), const QVariantList& values = {},
                     bool keys = true);

    // Calls `visit` for every row meeting the condition whose rowid is above `above` (every
    // row when none), in rowid order, window by window. False when a statement failed
    // (logged; the rows visited before were read correctly) or the database is not open.
    bool run(std::optional<qint64> above, const std::function<void(const ScannedRow&)>& visit);

    // The highest rowid the last run covered (every row up to it was looked at); its `above`
    // when the table held no row above that.
    std::optional<qint64> highest() const { return m_highest; }

private:
    QString m_condition;
    QVariantList m_values;
    bool m_keys = true;
    std::optional<qint64> m_highest;
};
