// OLE automation dates, the archive database's time format: a double counting days from
// 1899-12-30 00:00, the time of day as the fraction, local time, to the second. Before that day
// the integer part counts days back and the fraction still runs forward (-1.25 is 1899-12-29
// 06:00). Valid for 0100-01-01 to 9999-12-31. Pure functions, any thread.
#pragma once

#include <QDateTime>

// The date number of `dateTime`'s date and time of day (milliseconds dropped);
// 0.0 for an invalid date-time or one outside the format's years.
double toOleDate(const QDateTime& dateTime);

// The local date-time that `oleDate` names, rounded to the nearest second; invalid for a
// number that is not finite or that names no date-time of the format's range. A reading that
// the local clock skips (a spring change) gives the reading moved forward by the gap.
QDateTime fromOleDate(double oleDate);
