/*
 * Reads VideoEvents in pages keyed on rowid. scanEvents runs one bounded SELECT per page, copies
 * its rows into a vector, finishes the statement, hands each row to the visitor, and resumes after
 * the last rowid seen. isNumber says whether a driver value is a SQLite INTEGER or REAL.
 */
#include "ctl/eventscan.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVector>

#include <limits>

namespace {

const QString kPageQuery = QStringLiteral(
    "SELECT rowid, ID, GIndex, PathID, StartTime, FileName, FileSize, ProtectedRec "
    "FROM VideoEvents WHERE rowid > ? ORDER BY rowid LIMIT ?");

}  // namespace

bool isNumber(const QVariant& value)
{
    switch (value.userType()) {
        case QMetaType::Double:
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::ULongLong:
        case QMetaType::UInt:
            return true;
        default:
            return false;
    }
}

bool scanEvents(const std::function<void(const EventRow&)>& visit, QString* error, int pageSize)
{
    // Starting below every possible rowid makes the first page begin at the smallest rowid,
    // negative ones included.
    qint64 after = std::numeric_limits<qint64>::min();
    for (;;) {
        QVector<EventRow> page;
        page.reserve(pageSize);
        {
            QSqlQuery query(QSqlDatabase::database());
            query.setForwardOnly(true);
            if (!query.prepare(kPageQuery)) {
                *error = query.lastError().text();
                return false;
            }
            query.addBindValue(after);
            query.addBindValue(pageSize);
            if (!query.exec()) {
                *error = query.lastError().text();
                return false;
            }
            while (query.next()) {
                EventRow row;
                row.rowId = query.value(0).toLongLong();
                row.id = query.value(1);
                row.gIndex = query.value(2).toInt();
                row.pathId = qint32(query.value(3).toLongLong());
                row.startTime = query.value(4);
                row.fileName = query.value(5).toString();
                row.fileSize = query.value(6).toLongLong();
                // Any non-NULL ProtectedRec counts as protected, a stored 0 included.
                row.isProtected = !query.value(7).isNull();
                page.append(row);
            }
            if (query.lastError().isValid() && query.lastError().type() != QSqlError::NoError) {
                *error = query.lastError().text();
                return false;
            }
            query.finish();
        }
        // The visitor runs only after finish(), so a slow visitor never holds the statement open.
        for (const EventRow& row : qAsConst(page)) {
            visit(row);
        }
        // A short page ends the scan, and a table whose size is an exact multiple of pageSize
        // costs one empty query. E.g. 4000 rows at 2000 per page give pages of 2000, 2000 and 0.
        if (page.size() < pageSize) {
            return true;
        }
        after = page.last().rowId;
    }
}
