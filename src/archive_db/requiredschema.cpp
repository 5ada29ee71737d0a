/*
 * Checks that the default connection is open, then compiles a LIMIT 0 select of every required
 * column of each table in kTables. The first failing statement's error reason is returned, and an
 * empty string means every table read.
 */
#include "archive_db/requiredschema.h"

#include "archive_db/sqliteclient.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

namespace {

struct Table
{
    const char* name;
    const char* columns;
};

// Every column a query of the service or of tidewellctl names, rowid included where a query
// walks the table by it.
const Table kTables[] = {
    {"VideoEvents",
     "rowid, ID, StartTime, EndTime, FileName, FileSize, GIndex, PathID, ProtectedRec"},
    {"VideoArchive", "ID, Path, ObjType, GIndex, CreateTime, Param"},
    {"Cameras", "GIndex, Name, Settings"},
};

}  // namespace

QString RequiredSchema::problem()
{
    // Passing false fetches the existing connection without opening it.
    QSqlDatabase db = QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false);
    if (!db.isOpen()) {
        return QStringLiteral("the database is not open");
    }
    for (const Table& table : kTables) {
        QSqlQuery query(db);
        query.setForwardOnly(true);
        // With LIMIT 0, every name is resolved but no row is read.
        const QString text = QStringLiteral("SELECT %1 FROM %2 LIMIT 0")
                                 .arg(QLatin1String(table.columns), QLatin1String(table.name));
        if (!query.exec(text)) {
            return sqlErrorReason(query.lastError());
        }
        // This releases the statement before the next table is tried.
        query.finish();
    }
    return QString();
}
