// EventScan: reads every row of VideoEvents the way the recorder can live with: page by page in
// rowid order, each page one short forward-only statement that is finished before the rows are
// looked at, so no read lock is held across pages. Main thread only (the shared connection).
#pragma once

#include <QString>
#include <QVariant>
#include <QtGlobal>

#include <functional>

struct EventRow
{
    qint64 rowId = 0;
    QVariant id;         // as stored
    int gIndex = 0;
    qint32 pathId = 0;
    QVariant startTime;  // as stored: a date number, normally
    QString fileName;
    qint64 fileSize = 0;
    bool isProtected = false;
};

// Whether a value as the driver delivers it is a number (SQLite INTEGER or REAL): a StartTime
// that is not one is no date.
bool isNumber(const QVariant& value);

// Calls `visit` for every row, in rowid order. False when a page could not be read: `error`
// says why (the rows before it were visited).
bool scanEvents(const std::function<void(const EventRow&)>& visit, QString* error,
                int pageSize = 2000);
