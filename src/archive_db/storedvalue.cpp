/*
 * Reads a column value with its SQLite storage class and compares such values in SQLite's order:
 * NULL, then numbers, then text, then blobs, with integers and reals compared by value and text
 * and blobs compared bytewise. fromColumn fills a StoredValue, compare orders two of them, and
 * lessThan and equals test one against a numeric bound. All of them go through compareIntegerReal
 * when an integer meets a real.
 */
#include "archive_db/storedvalue.h"

#include <sqlite3.h>

#include <cstring>

StoredValue StoredValue::fromColumn(sqlite3_stmt* statement, int column, bool withBytes)
{
    // One call into the connection per column; the value is read before the statement steps
    // on, in the one thread that uses the connection.
    sqlite3_value* stored = sqlite3_column_value(statement, column);
    // A type matched by no case below (NULL) keeps the default StoredValue; without withBytes,
    // text and blobs carry their type but no bytes.
    StoredValue value;
    switch (sqlite3_value_type(stored)) {
        case SQLITE_INTEGER:
            value.type = Type::Integer;
            value.integer = sqlite3_value_int64(stored);
            break;
        case SQLITE_FLOAT:
            value.type = Type::Real;
            value.real = sqlite3_value_double(stored);
            break;
        case SQLITE_TEXT:
            value.type = Type::Text;
            if (withBytes) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(stored));
                value.bytes = QByteArray(text, sqlite3_value_bytes(stored));
            }
            break;
        case SQLITE_BLOB:
            value.type = Type::Blob;
            if (withBytes) {
                const auto* blob = static_cast<const char*>(sqlite3_value_blob(stored));
                value.bytes = QByteArray(blob, sqlite3_value_bytes(stored));
            }
            break;
        default:
            break;
    }
    return value;
}

namespace storedvalue {

namespace {

int rank(StoredValue::Type type)
{
    switch (type) {
        case StoredValue::Type::Null:
            return 0;
        case StoredValue::Type::Integer:
        case StoredValue::Type::Real:
            return 1;
        case StoredValue::Type::Text:
            return 2;
        case StoredValue::Type::Blob:
            return 3;
    }
    return 0;
}

// On a common prefix the shorter value sorts first, so "ab" comes before "abc".
int compareBytes(const QByteArray& a, const QByteArray& b)
{
    const int common = qMin(a.size(), b.size());
    const int c = common > 0 ? std::memcmp(a.constData(), b.constData(), size_t(common)) : 0;
    if (c != 0) {
        return c;
    }
    return a.size() - b.size();
}

}  // namespace

// A real beyond the qint64 range decides at once. Otherwise the real, truncated toward zero, is
// compared first, and then its fraction through double(integer): 3 against 3.5 gives -1, -3
// against -3.5 gives 1, and 2^53+1 against 2^53 as a real gives 1, where converting the integer to
// double would call them equal.
int compareIntegerReal(qint64 integer, double real)
{
    // As SQLite compares them without a long double: exact for every integer.
    if (real < -9223372036854775808.0) {
        return 1;
    }
    if (real >= 9223372036854775808.0) {
        return -1;
    }
    const qint64 truncated = qint64(real);
    if (integer != truncated) {
        return integer < truncated ? -1 : 1;
    }
    const double asReal = double(integer);
    if (asReal != real) {
        return asReal < real ? -1 : 1;
    }
    return 0;
}

int compare(const StoredValue& a, const StoredValue& b)
{
    const int ra = rank(a.type);
    const int rb = rank(b.type);
    if (ra != rb) {
        return ra < rb ? -1 : 1;
    }
    switch (ra) {
        case 0:
            return 0;
        case 1:
            if (a.type == StoredValue::Type::Integer && b.type == StoredValue::Type::Integer) {
                return a.integer == b.integer ? 0 : (a.integer < b.integer ? -1 : 1);
            }
            if (a.type == StoredValue::Type::Real && b.type == StoredValue::Type::Real) {
                return a.real == b.real ? 0 : (a.real < b.real ? -1 : 1);
            }
            // Integer against real takes the exact path, and the result is negated when the
            // integer is on the right.
            if (a.type == StoredValue::Type::Integer) {
                return compareIntegerReal(a.integer, b.real);
            }
            return -compareIntegerReal(b.integer, a.real);
        default:
            return compareBytes(a.bytes, b.bytes);
    }
}

// NULL, text and blobs are never less than a number.
bool lessThan(const StoredValue& value, double bound)
{
    if (value.type == StoredValue::Type::Integer) {
        return compareIntegerReal(value.integer, bound) < 0;
    }
    return value.type == StoredValue::Type::Real && value.real < bound;
}

// A real matches only when it is exactly equal in value: 5.0 equals 5, while 5.5 does not.
bool equals(const StoredValue& value, qint64 bound)
{
    if (value.type == StoredValue::Type::Integer) {
        return value.integer == bound;
    }
    return value.type == StoredValue::Type::Real && compareIntegerReal(bound, value.real) == 0;
}

}  // namespace storedvalue
