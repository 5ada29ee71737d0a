#include "archive_db/cameracensus.h"

#include "archive_db/videoarchiveclient.h"

#include <QVariant>

#include <cmath>
#include <limits>

namespace {

// One statement per window, as little as possible per row. What is not a number is sorted out
// per group, in the code: MIN puts numbers before texts and blobs, so a group's oldest start is a
// number whenever one of its unprotected rows has a number there. A group whose sizes are all
// whole numbers (or NULL) has its bytes from the statement; one with a size stored otherwise
// (Odd > 0) is read again size by size and counted as the cycle counts a recording's size.
const QString kWindowQuery = QStringLiteral(
    "SELECT GIndex, COUNT(*) AS Recordings, TOTAL(MAX(FileSize, 0)) AS Bytes, "
    "COUNT(CASE WHEN typeof(FileSize) IN ('real', 'text', 'blob') THEN 1 END) AS Odd, "
    "MIN(CASE WHEN ProtectedRec IS NULL THEN StartTime END) AS Oldest "
    "FROM VideoEvents WHERE rowid >= ? AND rowid <= ? GROUP BY GIndex");
const QString kGroupSizesQuery = QStringLiteral(
    "SELECT FileSize FROM VideoEvents WHERE rowid >= ? AND rowid <= ? AND GIndex = ?");
const QString kFirstQuery = QStringLiteral("SELECT MIN(rowid) AS Next FROM VideoEvents");
const QString kNextQuery =
    QStringLiteral("SELECT MIN(rowid) AS Next FROM VideoEvents WHERE rowid > ?");

bool isNumber(const QVariant& value)
{
    switch (value.userType()) {
        case QMetaType::LongLong:
        case QMetaType::Int:
        case QMetaType::Double:
            return true;
        default:
            return false;
    }
}

// The camera index of a group: a whole number, stored as an integer or as a real (the cycle's
// "GIndex = ?" finds 3.0 equal to a camera's 3); a text or a fraction belongs to no camera.
bool cameraIndex(const QVariant& value, qint64* gIndex)
{
    if (value.userType() == QMetaType::LongLong || value.userType() == QMetaType::Int) {
        *gIndex = value.toLongLong();
        return true;
    }
    if (value.userType() == QMetaType::Double) {
        const double number = value.toDouble();
        if (std::isfinite(number) && std::trunc(number) == number && std::fabs(number) < 9.0e18) {
            *gIndex = qint64(number);
            return true;
        }
    }
    return false;
}

// The bytes of whole-number sizes summed by the statement; never negative, and clamped where a
// size the recorder should not write would not fit.
quint64 wholeBytes(const QVariant& total)
{
    const double bytes = total.toDouble();
    if (!(bytes > 0.0)) {
        return 0;
    }
    return bytes >= 1.8e19 ? std::numeric_limits<quint64>::max() : quint64(bytes);
}

// The next rowid in the table, into `next` (null: none left). False when the statement failed.
bool nextRowId(SQLiteClient& db, const QString& query, const QVariantList& values, QVariant* next)
{
    DataRows rows;
    bool ran = false;
    db.select(query, values, rows, &ran);
    if (!ran || rows.size() != 1) {
        return false;
    }
    *next = rows.constFirst().value(QStringLiteral("Next"));
    return true;
}

}  // namespace

bool CameraCensus::read(SQLiteClient& db, qint64 windowRows)
{
    m_figures.clear();
    m_read = false;
    const qint64 width = qMax<qint64>(1, windowRows);
    QVariant next;
    if (!nextRowId(db, kFirstQuery, {}, &next)) {
        return false;
    }
    while (!next.isNull()) {
        const qint64 low = next.toLongLong();
        const qint64 high = low > std::numeric_limits<qint64>::max() - (width - 1)
                                ? std::numeric_limits<qint64>::max()
                                : low + (width - 1);
        DataRows rows;
        bool ran = false;
        db.select(kWindowQuery, {low, high}, rows, &ran);
        if (!ran) {
            return false;
        }
        for (const DataRow& row : qAsConst(rows)) {
            qint64 gIndex = 0;
            if (!cameraIndex(row.value(QStringLiteral("GIndex")), &gIndex)) {
                continue;
            }
            Figures& figures = m_figures[gIndex];
            figures.recordings += row.value(QStringLiteral("Recordings")).toLongLong();
            if (row.value(QStringLiteral("Odd")).toLongLong() == 0) {
                figures.bytes += wholeBytes(row.value(QStringLiteral("Bytes")));
            } else {
                DataRows sizes;
                db.select(kGroupSizesQuery, {low, high, row.value(QStringLiteral("GIndex"))},
                          sizes, &ran);
                if (!ran) {
                    return false;
                }
                for (const DataRow& size : qAsConst(sizes)) {
                    figures.bytes += recordedSize(size.value(QStringLiteral("FileSize")));
                }
            }
            const QVariant oldest = row.value(QStringLiteral("Oldest"));
            if (isNumber(oldest)) {
                const double start = oldest.toDouble();
                if (!figures.hasOldest || start < figures.oldest) {
                    figures.oldest = start;
                    figures.hasOldest = true;
                }
            }
        }
        if (high == std::numeric_limits<qint64>::max()) {
            break;
        }
        if (!nextRowId(db, kNextQuery, {high}, &next)) {
            return false;
        }
    }
    m_read = true;
    return true;
}
