#include "archive_db/cameracensus.h"

#include <QVariant>

#include <limits>

namespace {

// Rows of GIndex values that are not whole numbers belong to no camera: the cameras' indexes
// are whole numbers, and SQL compares a text or a real with them as unequal.
const QString kWindowQuery = QStringLiteral(
    "SELECT GIndex, COUNT(*) AS Recordings, "
    "TOTAL(CASE WHEN typeof(FileSize) IN ('integer', 'real') AND FileSize > 0 THEN FileSize "
    "ELSE 0 END) AS Bytes, "
    "MIN(CASE WHEN ProtectedRec IS NULL AND typeof(StartTime) IN ('integer', 'real') THEN "
    "StartTime END) AS Oldest "
    "FROM VideoEvents WHERE rowid >= ? AND rowid <= ? AND typeof(GIndex) = 'integer' "
    "GROUP BY GIndex");
const QString kFirstQuery = QStringLiteral("SELECT MIN(rowid) AS Next FROM VideoEvents");
const QString kNextQuery =
    QStringLiteral("SELECT MIN(rowid) AS Next FROM VideoEvents WHERE rowid > ?");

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
            Figures& figures = m_figures[row.value(QStringLiteral("GIndex")).toLongLong()];
            figures.recordings += row.value(QStringLiteral("Recordings")).toLongLong();
            figures.bytes += quint64(row.value(QStringLiteral("Bytes")).toDouble());
            const QVariant oldest = row.value(QStringLiteral("Oldest"));
            if (!oldest.isNull()) {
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
