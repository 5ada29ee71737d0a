// SchemaProbe: what the recorder's database says of itself, asked of SQLite, for choosing how to
// read a selection. The recorder owns the schema and may declare it as it likes (an ID that is
// the rowid or a column beside it, any of the indexes we would like or none), so nothing is
// assumed: the declared types and collations come from SQLite's column metadata, and whether
// an index answers a statement from the plan SQLite would run it with.
//
// Main thread only (the shared connection of SQLiteClient).
#pragma once

#include "archive_db/sqliteclient.h"

#include <QString>
#include <QStringList>
#include <QVariantList>

namespace schemaprobe {

// Whether rows read by a scan (RowScan) decide as SQL decides: the database is UTF-8,
// VideoEvents is a rowid table whose StartTime, GIndex and PathID have numeric affinity, and
// whose StartTime and ID sort with the BINARY collation. Where it does not hold, selections are
// read by SQL alone. Asked of the shared connection once per database and schema (its version
// number is read each time).
bool scansMatchSql();

// The lines of SQLite's plan for `statement` with `values` bound (EXPLAIN QUERY PLAN); empty
// when it could not be asked (logged).
QStringList queryPlan(SQLiteClient& db, const QString& statement, const QVariantList& values);

// Whether a plan reads VideoEvents through one of its indexes ("SEARCH VideoEvents USING
// INDEX ..."), with `constraint` among the index's constraints when given ("GIndex=?"), and
// sorts no more than the ties of the index's order.
bool usesIndex(const QStringList& plan, const QString& constraint = QString());

}  // namespace schemaprobe
