/*
 * Asks SQLite, on the shared connection, whether VideoEvents has the shape under which scans
 * compare values as SQL does, and reads query plans to tell whether an index answers a statement.
 * scansMatchSql checks the encoding, the rowid and each needed column's declared type and
 * collation, and keeps the answer in function-static state keyed by file name and schema version.
 * queryPlan runs EXPLAIN QUERY PLAN through SQLiteClient::select, and usesIndex reads the detail
 * lines it returns.
 */
#include "archive_db/schemaprobe.h"

#include "archive_db/sqlitehandle.h"

#include <QByteArray>

#include <sqlite3.h>

namespace schemaprobe {

namespace {

// SQLite's rules for the affinity of a declared type.
enum class Affinity { Integer, Text, Blob, Real, Numeric };

// The tests run in SQLite's order and the first match wins: "FLOATING POINT" contains "INT" and is
// Integer, "VARCHAR" is Text, "DOUBLE" is Real, "DECIMAL" falls through to Numeric, and an empty
// declaration is Blob.
Affinity affinityOf(const QByteArray& declared)
{
    const QByteArray type = declared.toUpper();
    if (type.contains("INT")) {
        return Affinity::Integer;
    }
    if (type.contains("CHAR") || type.contains("CLOB") || type.contains("TEXT")) {
        return Affinity::Text;
    }
    if (type.isEmpty() || type.contains("BLOB")) {
        return Affinity::Blob;
    }
    if (type.contains("REAL") || type.contains("FLOA") || type.contains("DOUB")) {
        return Affinity::Real;
    }
    return Affinity::Numeric;
}

// When the metadata call fails, found stays false and the other fields keep their defaults, which
// numeric() and the binary checks reject.
struct Column
{
    bool found = false;
    Affinity affinity = Affinity::Blob;
    bool binary = false;
};

Column column(sqlite3* connection, const char* table, const char* name)
{
    Column c;
    const char* declared = nullptr;
    const char* collation = nullptr;
    int notNull = 0;
    int primaryKey = 0;
    int autoIncrement = 0;
    if (sqlite3_table_column_metadata(connection, "main", table, name, &declared, &collation,
                                      &notNull, &primaryKey, &autoIncrement) != SQLITE_OK) {
        return c;
    }
    c.found = true;
    c.affinity = affinityOf(QByteArray(declared != nullptr ? declared : ""));
    c.binary = collation == nullptr || qstricmp(collation, "BINARY") == 0;
    return c;
}

bool numeric(const Column& c)
{
    return c.found && (c.affinity == Affinity::Integer || c.affinity == Affinity::Real ||
                       c.affinity == Affinity::Numeric);
}

// Returns the first column of the first row, with *ok false and 0 returned when the statement does
// not prepare or yields no row.
qint64 intPragma(sqlite3* connection, const char* sql, bool* ok)
{
    const sqlitehandle::Statement statement = sqlitehandle::prepare(connection, sql);
    *ok = statement && sqlite3_step(statement.get()) == SQLITE_ROW;
    return *ok ? sqlite3_column_int64(statement.get(), 0) : 0;
}

bool ask(sqlite3* connection)
{
    const sqlitehandle::Statement encoding = sqlitehandle::prepare(connection, "PRAGMA encoding");
    if (!encoding || sqlite3_step(encoding.get()) != SQLITE_ROW ||
        qstrcmp(reinterpret_cast<const char*>(sqlite3_column_text(encoding.get(), 0)), "UTF-8") !=
            0) {
        return false;
    }
    // A WITHOUT ROWID table has no rowid to read in windows.
    const sqlitehandle::Statement rowid =
        sqlitehandle::prepare(connection, "SELECT rowid FROM VideoEvents LIMIT 0");
    if (!rowid) {
        return false;
    }
    const Column start = column(connection, "VideoEvents", "StartTime");
    const Column id = column(connection, "VideoEvents", "ID");
    const Column gIndex = column(connection, "VideoEvents", "GIndex");
    const Column pathId = column(connection, "VideoEvents", "PathID");
    const Column protectedRec = column(connection, "VideoEvents", "ProtectedRec");
    // ID needs only BINARY collation, not numeric affinity, and ProtectedRec only has to exist.
    return numeric(start) && start.binary && id.found && id.binary && numeric(gIndex) &&
           numeric(pathId) && protectedRec.found;
}

}  // namespace

bool scansMatchSql()
{
    static QByteArray cachedFor;
    static qint64 cachedVersion = -1;
    static bool cached = false;
    sqlite3* connection = sqlitehandle::ofDefault();
    if (connection == nullptr) {
        return false;
    }
    bool ok = false;
    const qint64 version = intPragma(connection, "PRAGMA schema_version", &ok);
    const char* file = sqlite3_db_filename(connection, "main");
    const QByteArray name(file != nullptr ? file : "");
    if (!ok) {
        return false;
    }
    if (name != cachedFor || version != cachedVersion) {
        cached = ask(connection);
        cachedFor = name;
        cachedVersion = version;
    }
    return cached;
}

QStringList queryPlan(SQLiteClient& db, const QString& statement, const QVariantList& values)
{
    DataRows rows;
    bool ran = false;
    db.select(QStringLiteral("EXPLAIN QUERY PLAN ") + statement, values, rows, &ran);
    QStringList plan;
    if (ran) {
        for (const DataRow& row : qAsConst(rows)) {
            plan.append(row.value(QStringLiteral("detail")).toString());
        }
    }
    return plan;
}

bool usesIndex(const QStringList& plan, const QString& constraint)
{
    // A line that sorts the whole result rejects the plan at once, even after a matching SEARCH
    // line; "USE TEMP B-TREE FOR RIGHT PART OF ORDER BY" does not start with that text and is let
    // through.
    bool indexed = false;
    for (const QString& line : plan) {
        // Older SQLite says "SEARCH TABLE VideoEvents".
        QString text = line.trimmed();
        text.replace(QLatin1String("SEARCH TABLE "), QLatin1String("SEARCH "));
        if (text.startsWith(QLatin1String("USE TEMP B-TREE FOR ORDER BY"))) {
            return false;  // the whole order sorted: every row read first
        }
        // A rowid lookup ("USING INTEGER PRIMARY KEY") has no "INDEX" and does not count; with the
        // constraint "StartTime>?", "(GIndex=? AND StartTime>?)" matches through " AND ".
        if (text.startsWith(QLatin1String("SEARCH VideoEvents USING ")) &&
            text.contains(QLatin1String("INDEX")) &&
            (constraint.isEmpty() || text.contains(QLatin1Char('(') + constraint) ||
             text.contains(QLatin1String(" AND ") + constraint))) {
            indexed = true;
        }
    }
    return indexed;
}

}  // namespace schemaprobe
