// StoredValue: one column value of a row exactly as SQLite stores it (its storage class and the
// value), read straight from a statement; and SQLite's own rules for it: the order ORDER BY
// gives values under the BINARY collation, and how a number stored in a column of numeric
// affinity compares with a bound number. Code that reads the recorder's rows apart from SQL
// (a whole-table scan) decides with these what SQL would decide. Plain values; any thread.
#pragma once

#include <QByteArray>
#include <QtGlobal>

struct sqlite3_stmt;

struct StoredValue
{
    enum class Type : quint8 { Null, Integer, Real, Text, Blob };
    Type type = Type::Null;
    qint64 integer = 0;
    double real = 0.0;
    QByteArray bytes;  // a text's bytes as stored (UTF-8) or a blob's; empty for the others

    bool isNumber() const { return type == Type::Integer || type == Type::Real; }

    // Column `column` of the statement's current row. `withBytes`: keep a text's or blob's
    // bytes (the order of texts needs them; a test of numbers does not).
    static StoredValue fromColumn(sqlite3_stmt* statement, int column, bool withBytes);
};

namespace storedvalue {

// <0, 0, >0 as SQLite orders the two values under the BINARY collation: NULL first, then
// numbers by value (an integer and a real compared exactly), texts by their bytes, blobs by
// theirs.
int compare(const StoredValue& a, const StoredValue& b);
// The same for an integer and a real, exactly (no rounding of the integer).
int compareIntegerReal(qint64 integer, double real);

// `value < bound` as SQLite evaluates it for a value of a column with numeric affinity against a
// bound real: numbers by value, NULL, texts and blobs never.
bool lessThan(const StoredValue& value, double bound);
// `value = bound` likewise against a bound integer.
bool equals(const StoredValue& value, qint64 bound);

}  // namespace storedvalue
