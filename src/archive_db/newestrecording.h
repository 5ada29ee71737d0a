// The newest recording's start time in VideoEvents, read in short statements: the archive's own
// clock, written by the recorder. With an index of the recorder's whose first column is
// StartTime (the database's query plan says so), one statement that seeks to it; without one,
// windows of rows taken from the highest rowid down (the recorder appends, so the newest rows
// are usually in the first window), each its own statement, stopping as soon as the caller
// knows enough. Never adds anything to the database. Main thread only.
#pragma once

#include "archive_db/sqliteclient.h"

#include <QString>

struct NewestStart
{
    bool ok = false;     // false: a statement failed (`error` says why)
    bool found = false;  // false: no row has a StartTime number up to the limit
    double oleDate = 0;  // the newest StartTime found, an OLE automation date (local time)
    QString error;
};

// The newest StartTime of VideoEvents that is a number not later than `notAfter` (rows dated
// later, or whose StartTime is not a number, say nothing about the clock). Reading stops at the
// first window holding a start time at or after `enough`: the result is then at least `enough`
// but maybe not the newest. Pass +infinity for the exact newest.
NewestStart newestStartTime(SQLiteClient& db, double notAfter, double enough);
