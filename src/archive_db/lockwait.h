// The wait for another connection's lock on a database, ended as soon as the process is asked
// to stop. SQLite calls a connection's busy handler each time a statement finds the database
// locked (a writer's RESERVED lock for BEGIN IMMEDIATE, a writer's PENDING lock for a read, a
// reader for a COMMIT); this one sleeps a few milliseconds at a time until the lock is free,
// the timeout has passed since the wait began, or the stop flag (platform/stopsignal.h) is set.
// In the last two cases the statement fails with SQLITE_BUSY, as after a busy timeout: a
// stopping service never waits out the recorder's transaction. The handler replaces the
// connection's busy timeout. Main thread only, like the connection.
#pragma once

#include <QSqlDatabase>

namespace lockwait {

// The busy timeout the SQL module's QSQLITE driver sets when it opens a connection.
constexpr int kDriverTimeoutMs = 5000;

// Puts the handler on `db` (an open QSQLITE connection) with `timeoutMs`; false when `db` is
// not one (nothing changed).
bool install(QSqlDatabase& db, int timeoutMs);

}  // namespace lockwait
