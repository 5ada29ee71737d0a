// RequiredSchema: the tables and columns of the recorder's database that the service's queries
// read, and whether the open database has them. A file that is not a database, an empty one
// (zero bytes is an empty database to SQLite) or a recorder schema without a column the
// queries name fails every read the same way; asking once, before a cycle reads anything, lets
// the cycle say so once instead of cleaning nothing and passing for a cycle that cleaned.
//
// The check compiles one read of no rows per table on the shared connection (SQLiteClient):
// it holds the database for no longer than reading its schema, and changes nothing.
// Main thread only.
#pragma once

#include <QString>

class RequiredSchema
{
public:
    // The database's own text of the first read that fails ("file is not a database", "no
    // such table: VideoEvents", "no such column: ObjType", "database is locked"); empty when
    // every table reads. "the database is not open" when the shared connection is closed.
    static QString problem();
};
