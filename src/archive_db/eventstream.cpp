#include "archive_db/eventstream.h"

#include "archive_db/schemaprobe.h"

#include <QByteArray>

#include <limits>

namespace {

// The columns of selectEvents' base query. The join is written as the inner join it is (a row
// needs both a camera and a folder whose keys equal its own), with VideoEvents first, so that
// the database walks VideoEvents in the window's index range and looks the other two up. A
// stream kept to one camera reads Cameras first instead: Cameras has no index, and read once
// per statement its one row leads into VideoEvents' index range, where read once per
// recording it cost a scan of the table each. The order of the rows is the ORDER BY's either
// way, and it names every table's rowid.
const QString kEventsColumns = recordingColumnsSelect();
const QString kCountColumns = QStringLiteral("SELECT COUNT(*) AS Count FROM ");
const QString kJoinCondition = QStringLiteral(
    " WHERE VideoEvents.GIndex=Cameras.GIndex AND VideoEvents.PathID=VideoArchive.ID AND (");
const QString kJoinEventsFirst =
    QStringLiteral("VideoEvents CROSS JOIN Cameras CROSS JOIN VideoArchive") + kJoinCondition;
const QString kJoinCameraFirst =
    QStringLiteral("Cameras CROSS JOIN VideoEvents CROSS JOIN VideoArchive") + kJoinCondition;

// The key columns of a window's last row: each value's storage class and the value, a text's
// bytes as a blob so that they come back exactly as stored whatever their encoding.
const QString kKeyColumns = QStringLiteral(
    "SELECT typeof(VideoEvents.StartTime) AS StartType, CASE WHEN "
    "typeof(VideoEvents.StartTime)='text' THEN CAST(VideoEvents.StartTime AS BLOB) ELSE "
    "VideoEvents.StartTime END AS StartValue, typeof(VideoEvents.ID) AS IdType, CASE WHEN "
    "typeof(VideoEvents.ID)='text' THEN CAST(VideoEvents.ID AS BLOB) ELSE VideoEvents.ID END "
    "AS IdValue, VideoEvents.rowid AS RowId FROM VideoEvents WHERE ");

int g_pageRows = EventStream::kPageRows;
int g_countRows = EventStream::kCountRows;

// NULL StartTimes sort first: the stream reads them (ordered by ID) as a segment of their own
// before the rest, so that every other window is a plain range of StartTime.
enum Segment { NullStart = 0, Started = 1, Segments = 2 };

const QString kStartColumn = QStringLiteral("VideoEvents.StartTime");
const QString kIdColumn = QStringLiteral("VideoEvents.ID");

QString segmentFilter(int segment)
{
    // Every value but NULL is at least -Inf (texts and blobs sort after numbers), and unlike
    // "IS NOT NULL" this is a range the StartTime index answers in order.
    return segment == NullStart ? QStringLiteral("VideoEvents.StartTime IS NULL")
                                : QStringLiteral("VideoEvents.StartTime >= -1e999");
}

QString segmentOrder(int segment)
{
    return segment == NullStart
               ? QStringLiteral("VideoEvents.ID, VideoEvents.rowid")
               : QStringLiteral("VideoEvents.StartTime, VideoEvents.ID, VideoEvents.rowid");
}

// The SQL text standing for a non-NULL key value, its bound value appended to `binds`. A bound
// value has no affinity, like the stored value it stands for; a text goes in as its bytes and
// is made text again without taking on an affinity ("||" gives none).
QString literal(const EventStream::KeyValue& v, QVariantList& binds)
{
    using Type = EventStream::KeyValue::Type;
    switch (v.type) {
        case Type::Text:
            if (v.value.toByteArray().isEmpty()) {
                return QStringLiteral("''");
            }
            binds.append(v.value);
            return QStringLiteral("(CAST(? AS TEXT)||'')");
        case Type::Blob:
            if (v.value.toByteArray().isEmpty()) {
                return QStringLiteral("X''");
            }
            binds.append(v.value);
            return QStringLiteral("?");
        case Type::Integer:
        case Type::Real:
        case Type::Null:
            break;
    }
    binds.append(v.value);
    return QStringLiteral("?");
}

bool isNull(const EventStream::KeyValue& v)
{
    return v.type == EventStream::KeyValue::Type::Null;
}

// Comparisons of a column with a key value that are never NULL where they should be true:
// NULL sorts before every value.
QString greater(const QString& column, const EventStream::KeyValue& v, QVariantList& binds)
{
    return isNull(v) ? column + QStringLiteral(" IS NOT NULL")
                     : column + QStringLiteral(" > ") + literal(v, binds);
}

QString equal(const QString& column, const EventStream::KeyValue& v, QVariantList& binds)
{
    return isNull(v) ? column + QStringLiteral(" IS NULL")
                     : column + QStringLiteral(" = ") + literal(v, binds);
}

QString less(const QString& column, const EventStream::KeyValue& v, QVariantList& binds)
{
    return isNull(v) ? QStringLiteral("0")
                     : QStringLiteral("(") + column + QStringLiteral(" IS NULL OR ") + column +
                           QStringLiteral(" < ") + literal(v, binds) + QStringLiteral(")");
}

// Rows after `key` (strictly) within its segment.
QString after(int segment, const EventStream::Key& key, QVariantList& binds)
{
    QString text;
    if (segment == Started) {
        text += kStartColumn + QStringLiteral(" >= ") + literal(key.start, binds) +
                QStringLiteral(" AND (") + greater(kStartColumn, key.start, binds) +
                QStringLiteral(" OR (") + equal(kStartColumn, key.start, binds) +
                QStringLiteral(" AND ");
    }
    text += QStringLiteral("(") + greater(kIdColumn, key.id, binds) + QStringLiteral(" OR (") +
            equal(kIdColumn, key.id, binds) + QStringLiteral(" AND VideoEvents.rowid > ?))");
    binds.append(key.rowId);
    if (segment == Started) {
        text += QStringLiteral("))");
    }
    return text;
}

// Rows up to `key` (inclusive) within its segment.
QString atOrBefore(int segment, const EventStream::Key& key, QVariantList& binds)
{
    QString text;
    if (segment == Started) {
        text += kStartColumn + QStringLiteral(" <= ") + literal(key.start, binds) +
                QStringLiteral(" AND (") + less(kStartColumn, key.start, binds) +
                QStringLiteral(" OR (") + equal(kStartColumn, key.start, binds) +
                QStringLiteral(" AND ");
    }
    text += QStringLiteral("(") + less(kIdColumn, key.id, binds) + QStringLiteral(" OR (") +
            equal(kIdColumn, key.id, binds) + QStringLiteral(" AND VideoEvents.rowid <= ?))");
    binds.append(key.rowId);
    if (segment == Started) {
        text += QStringLiteral("))");
    }
    return text;
}

EventStream::KeyValue keyValue(const QVariant& type, const QVariant& value)
{
    using Type = EventStream::KeyValue::Type;
    EventStream::KeyValue v;
    const QString name = type.toString();
    if (name == QLatin1String("integer")) {
        v.type = Type::Integer;
        v.value = QVariant(value.toLongLong());
    } else if (name == QLatin1String("real")) {
        v.type = Type::Real;
        v.value = QVariant(value.toDouble());
    } else if (name == QLatin1String("text")) {
        v.type = Type::Text;
        v.value = QVariant(value.toByteArray());
    } else if (name == QLatin1String("blob")) {
        v.type = Type::Blob;
        v.value = QVariant(value.toByteArray());
    }
    return v;
}

}  // namespace

EventStream::EventStream(SQLiteClient& db, const QString& condition, const QVariantList& values,
                         const QString& narrow, const QVariantList& narrowValues)
    : m_db(db),
      m_condition(condition.trimmed().isEmpty() ? QStringLiteral("1") : condition),
      m_values(values),
      m_narrow(narrow),
      m_narrowValues(narrowValues),
      m_pageSize(g_pageRows),
      m_countWindow(g_countRows)
{
}

void EventStream::setDefaultWindows(int pageRows, int countRows)
{
    g_pageRows = qMax(1, pageRows);
    g_countRows = qMax(1, countRows);
}

int EventStream::defaultPageRows()
{
    return g_pageRows;
}

QString EventStream::windowStatement(int segment, bool from, const Key& start, int rows,
                                     QVariantList& binds) const
{
    QString text = kKeyColumns + segmentFilter(segment);
    if (!m_narrow.isEmpty()) {
        text += QStringLiteral(" AND (") + m_narrow + QLatin1Char(')');
        binds += m_narrowValues;
    }
    if (from) {
        text += QStringLiteral(" AND ") + after(segment, start, binds);
    }
    text += QStringLiteral(" ORDER BY ") + segmentOrder(segment) +
            QStringLiteral(" LIMIT 1 OFFSET ?");
    binds.append(rows - 1);
    return text;
}

QStringList EventStream::windowPlan() const
{
    QVariantList binds;
    const QString text = windowStatement(Started, false, Key(), m_pageSize, binds);
    return schemaprobe::queryPlan(m_db, text, binds);
}

bool EventStream::windowEnd(int segment, bool from, const Key& start, int rows, bool* found,
                            Key* end)
{
    QVariantList binds;
    const QString text = windowStatement(segment, from, start, rows, binds);
    DataRows result;
    bool ran = false;
    m_db.select(text, binds, result, &ran);
    if (!ran) {
        return false;
    }
    *found = !result.isEmpty();
    if (*found) {
        const DataRow& row = result.constFirst();
        end->start = keyValue(row.value(QStringLiteral("StartType")),
                              row.value(QStringLiteral("StartValue")));
        end->id = keyValue(row.value(QStringLiteral("IdType")), row.value(QStringLiteral("IdValue")));
        end->rowId = row.value(QStringLiteral("RowId")).toLongLong();
    }
    return true;
}

QString EventStream::rangeWhere(int segment, bool from, const Key& start, bool to, const Key& end,
                                QVariantList& binds) const
{
    // The condition first, then what narrows it, then the window: binds follow the text.
    QString text = m_condition + QStringLiteral(") AND ") + segmentFilter(segment);
    binds += m_values;
    if (!m_narrow.isEmpty()) {
        text += QStringLiteral(" AND (") + m_narrow + QLatin1Char(')');
        binds += m_narrowValues;
    }
    if (from) {
        text += QStringLiteral(" AND ") + after(segment, start, binds);
    }
    if (to) {
        text += QStringLiteral(" AND ") + atOrBefore(segment, end, binds);
    }
    return text;
}

const QString& EventStream::join() const
{
    return m_oneCamera ? kJoinCameraFirst : kJoinEventsFirst;
}

int EventStream::count()
{
    qint64 total = 0;
    if (m_narrow.isEmpty()) {
        // Nothing narrows the rows: windows of rowids walk the table in its own order, each a
        // short range whatever the indexes.
        DataRows first;
        bool ran = false;
        m_db.select(QStringLiteral("SELECT MIN(rowid) AS First FROM VideoEvents"), {}, first, &ran);
        if (!ran) {
            return -1;
        }
        QVariant next = first.isEmpty() ? QVariant() : first.constFirst().value(QStringLiteral("First"));
        while (!next.isNull()) {
            const qlonglong low = next.toLongLong();
            const qlonglong high = low > std::numeric_limits<qlonglong>::max() - (m_countWindow - 1)
                                       ? std::numeric_limits<qlonglong>::max()
                                       : low + (m_countWindow - 1);
            QVariantList binds{high};
            binds += m_values;
            binds << low << high;
            DataRows rows;
            // The join as selectEvents writes it: every plan the database may choose for it
            // is bounded by the range of rowids (the trailing key of every index), and with
            // the recorder's PathID index it evaluates the condition on each folder once.
            m_db.select(QStringLiteral("SELECT COUNT(*) AS Count, (SELECT MIN(rowid) FROM "
                                       "VideoEvents WHERE rowid > ?) AS Next FROM VideoEvents "
                                       "LEFT JOIN Cameras, VideoArchive ON "
                                       "VideoEvents.GIndex=Cameras.GIndex AND "
                                       "VideoEvents.PathID=VideoArchive.ID WHERE (") +
                            m_condition +
                            QStringLiteral(") AND VideoEvents.rowid >= ? AND VideoEvents.rowid <= ?"),
                        binds, rows, &ran);
            if (!ran || rows.size() != 1) {
                return -1;
            }
            total += rows.constFirst().value(QStringLiteral("Count")).toLongLong();
            next = high == std::numeric_limits<qlonglong>::max()
                       ? QVariant()
                       : rows.constFirst().value(QStringLiteral("Next"));
        }
        return int(qMin<qint64>(total, std::numeric_limits<int>::max()));
    }

    // Narrowed: windows in the stream's order, which the recorder's index answers.
    for (int segment = NullStart; segment < Segments; ++segment) {
        bool from = false;
        Key start;
        for (;;) {
            bool found = false;
            Key end;
            if (!windowEnd(segment, from, start, m_countWindow, &found, &end)) {
                return -1;
            }
            QVariantList binds;
            const QString text =
                kCountColumns + join() + rangeWhere(segment, from, start, found, end, binds);
            DataRows rows;
            bool ran = false;
            m_db.select(text, binds, rows, &ran);
            if (!ran || rows.size() != 1) {
                return -1;
            }
            total += rows.constFirst().value(QStringLiteral("Count")).toLongLong();
            if (!found) {
                break;
            }
            from = true;
            start = end;
        }
    }
    return int(qMin<qint64>(total, std::numeric_limits<int>::max()));
}

bool EventStream::nextPage(QVector<VideoEventRecord>& page)
{
    page.clear();
    while (!m_done && !m_failed) {
        bool found = false;
        Key end;
        if (!windowEnd(m_segment, m_started, m_position, m_pageSize, &found, &end)) {
            m_failed = true;
            break;
        }
        QVariantList binds;
        const QString text = kEventsColumns + join() +
                             rangeWhere(m_segment, m_started, m_position, found, end, binds) +
                             QStringLiteral(" ORDER BY ") + segmentOrder(m_segment) +
                             QStringLiteral(", Cameras.rowid, VideoArchive.rowid");
        DataRows rows;
        bool ran = false;
        m_db.select(text, binds, rows, &ran);
        if (!ran) {
            m_failed = true;
            break;
        }
        if (found) {
            m_started = true;
            m_position = end;
        } else if (m_segment + 1 < Segments) {
            ++m_segment;
            m_started = false;
        } else {
            m_done = true;
        }
        if (!rows.isEmpty()) {
            page.reserve(rows.size());
            for (const DataRow& row : qAsConst(rows)) {
                page.append(eventRecordFromRow(row));
            }
            return true;
        }
    }
    return false;
}
