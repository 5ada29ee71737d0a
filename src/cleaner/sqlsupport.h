// What the deleter's parts share for their statements on the archive database: how many values
// one statement binds at most, the placeholders for them (archive_db's), and whether a statement
// failed (QtSql leaves some failures of a step in the error's native code alone). Pure functions.
#pragma once

#include "archive_db/videoarchiveclient.h"

#include <QString>

class QSqlQuery;

// Bound values per statement, well below SQLite's smallest limit on bound values.
constexpr int kNamesPerLookup = 400;

// Whether the statement last run on `query` failed.
bool failed(const QSqlQuery& query);
