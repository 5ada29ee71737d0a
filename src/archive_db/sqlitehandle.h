// The SQLite connection behind the SQL module's shared QSQLITE connection, for the few reads
// that go straight through SQLite (whole-table scans at the library's own speed), and a guard
// that finalizes a prepared statement. Main thread only, like the connection itself.
#pragma once

#include <QSqlDatabase>

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlitehandle {

// The connection of `db`, or null when `db` is not an open connection of the QSQLITE driver.
sqlite3* of(QSqlDatabase& db);
// The connection of the SQL module's default connection (the one SQLiteClient shares), or null.
sqlite3* ofDefault();

struct Finalizer
{
    void operator()(sqlite3_stmt* statement) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalizer>;

// `sql` prepared on `connection`; null when it does not prepare.
Statement prepare(sqlite3* connection, const char* sql);

}  // namespace sqlitehandle
