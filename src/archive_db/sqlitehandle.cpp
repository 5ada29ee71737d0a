/*
 * Reaches the raw sqlite3 connection behind a QSqlDatabase and wraps prepared statements so that
 * each is finalized when its Statement goes away.
 */
#include "archive_db/sqlitehandle.h"

#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

namespace sqlitehandle {

sqlite3* of(QSqlDatabase& db)
{
    if (!db.isOpen() || db.driver() == nullptr) {
        return nullptr;
    }
    const QVariant handle = db.driver()->handle();
    // The handle is taken only when the driver names its type "sqlite3*"; any other driver gives
    // null.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0) {
        return nullptr;
    }
    return *static_cast<sqlite3* const*>(handle.constData());
}

sqlite3* ofDefault()
{
    // The false argument keeps an unopened default connection from being opened here, so of()
    // returns null for it.
    QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    return of(db);
}

void Finalizer::operator()(sqlite3_stmt* statement) const
{
    sqlite3_finalize(statement);
}

Statement prepare(sqlite3* connection, const char* sql)
{
    sqlite3_stmt* prepared = nullptr;
    if (connection == nullptr ||
        sqlite3_prepare_v2(connection, sql, -1, &prepared, nullptr) != SQLITE_OK) {
        sqlite3_finalize(prepared);
        return Statement();
    }
    return Statement(prepared);
}

}  // namespace sqlitehandle
