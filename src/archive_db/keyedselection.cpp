/*
 * Pages and counts one selection of recordings in (StartTime, ID, rowid) order without any
 * statement that sorts. RowScan walks VideoEvents in rowid windows, accepts() filters each scanned
 * row by the cursor and by JoinMultipliers, and a KeyChunk keeps the smallest keys. nextPage takes
 * keys from the chunk's front, moves m_cursor to the last of them, and reads those rows back
 * through selectRows with the selection's own condition. takeNewRows adds rows above m_scannedTo
 * to the chunk before each page, and once m_failed is set both count and nextPage return at once.
 */
#include "archive_db/keyedselection.h"

#include "archive_db/eventstream.h"

#include <QStringList>

namespace {

// Each new KeyedSelection copies this into m_chunkKeys, so setChunkKeys affects only selections
// made later.
int g_chunkKeys = KeyedSelection::kChunkKeys;

// Rowids read back per statement, and rows whose join SQLite counts per statement.
const int kRowIdsPerStatement = 500;

const QString kEventsColumns = recordingColumnsSelect();
// Together with from() and a batch of rowids, this gives one COUNT over the join of that batch.
const QString kCountColumns = QStringLiteral("SELECT COUNT(*) AS Count FROM ");
// VideoEvents is read by rowid only: NOT INDEXED keeps SQLite from walking an index of the
// condition's columns instead (the rowid stays usable). A selection of one camera reads its
// camera's row first, once per statement, as EventStream does.
const QString kEventsFirst =
    QStringLiteral("VideoEvents NOT INDEXED CROSS JOIN Cameras CROSS JOIN VideoArchive");
const QString kCameraFirst =
    QStringLiteral("Cameras CROSS JOIN VideoEvents NOT INDEXED CROSS JOIN VideoArchive");
// The parenthesis opened here is closed by from(), which opens the rowid IN list that selectRows
// closes after the placeholders.
const QString kJoinCondition = QStringLiteral(
    " WHERE VideoEvents.GIndex=Cameras.GIndex AND VideoEvents.PathID=VideoArchive.ID AND (");
// The Cameras and VideoArchive rowids come last, so rows of one event that join several of their
// rows still have a fixed order.
const QString kOrder = QStringLiteral(
    " ORDER BY VideoEvents.StartTime, VideoEvents.ID, VideoEvents.rowid, Cameras.rowid, "
    "VideoArchive.rowid");

// Strict order: equal start and id fall through to the rowid, so a row with rowId 7 is after a key
// with rowId 5, and the key's own row (equal rowid) is not after it.
bool after(const ScannedRow& row, const KeyChunk::Key& key)
{
    int c = storedvalue::compare(row.start, key.start);
    if (c == 0) {
        c = storedvalue::compare(row.id, key.id);
    }
    return c > 0 || (c == 0 && row.rowId > key.rowId);
}

}  // namespace

void KeyedSelection::setChunkKeys(int keys)
{
    g_chunkKeys = qMax(1, keys);
}

KeyedSelection::KeyedSelection(SQLiteClient& db, Definition definition)
    : m_db(db),
      m_definition(std::move(definition)),
      m_multipliers(db, m_definition.folderCondition, m_definition.folderValues),
      m_chunkKeys(g_chunkKeys)
{
    // An empty condition would leave "AND ()" in the WHERE clause; "1" keeps the SQL valid and
    // matches every row.
    if (m_definition.condition.trimmed().isEmpty()) {
        m_definition.condition = QStringLiteral("1");
    }
}

void KeyedSelection::seed(KeyChunk chunk, std::optional<qint64> scannedTo)
{
    m_chunk = std::move(chunk);
    m_scannedTo = scannedTo;
    // Replacing the chunk clears the cursor, so the seeded keys are handed on from their front.
    m_cursor.reset();
}

QString KeyedSelection::from() const
{
    // The selection condition's "?"s come before the rowid IN list, which is the order in which
    // selectRows appends its values.
    return (m_definition.oneCamera ? kCameraFirst : kEventsFirst) + kJoinCondition +
           m_definition.condition + QStringLiteral(") AND VideoEvents.rowid IN (");
}

bool KeyedSelection::accepts(const ScannedRow& row, bool* error)
{
    // Rows at or before the cursor were already handed on or passed over, so they are refused
    // before any multiplier lookup.
    if (m_cursor && !after(row, *m_cursor)) {
        return false;
    }
    // nullopt means the multiplier cannot be known from the scanned values, so the row is kept for
    // SQLite to decide. 0 means the row joins nothing, and a negative value marks a failed
    // statement.
    const std::optional<qint64> joined = m_multipliers.of(row.gIndex, row.pathId);
    if (joined && *joined < 0) {
        *error = true;
        return false;
    }
    return !joined || *joined > 0;
}

bool KeyedSelection::scanChunk()
{
    // The scan starts at the bottom of the table but is still filtered by the cursor, so after a
    // truncated chunk it gathers the keys that follow. m_chunk and m_scannedTo change only when
    // the scan succeeds.
    KeyChunk chunk(m_chunkKeys);
    bool error = false;
    RowScan scan(m_definition.rowCondition, m_definition.rowValues);
    const bool read = scan.run(std::nullopt, [&](const ScannedRow& row) {
        // After the first error, later rows are ignored while the scan runs on to its end.
        if (!error && accepts(row, &error)) {
            chunk.offer(row);
        }
    });
    if (!read || error) {
        return false;
    }
    chunk.finish();
    m_chunk = std::move(chunk);
    m_scannedTo = scan.highest();
    return true;
}

bool KeyedSelection::takeNewRows()
{
    bool error = false;
    RowScan scan(m_definition.rowCondition, m_definition.rowValues);
    // Only rows above m_scannedTo are read. With m_scannedTo empty, the whole table is read again
    // into the existing chunk.
    const bool read = scan.run(m_scannedTo, [&](const ScannedRow& row) {
        if (!error && accepts(row, &error)) {
            m_chunk->insert(row);
        }
    });
    if (!read || error) {
        return false;
    }
    m_scannedTo = scan.highest();
    return true;
}

bool KeyedSelection::selectRows(const QString& columns, const QString& order,
                                const QVector<qint64>& rowIds,
                                const std::function<void(const DataRows&)>& take)
{
    // Batches of kRowIdsPerStatement: 1200 rowids give statements of 500, 500 and 200. An empty
    // list runs no statement and returns true. Rows already handed to `take` stay handed on if a
    // later statement fails.
    for (int from = 0; from < rowIds.size(); from += kRowIdsPerStatement) {
        const int n = qMin(kRowIdsPerStatement, int(rowIds.size()) - from);
        // The values are the definition's own values first, then the batch's rowids, matching the
        // "?" order of from() followed by placeholders(n).
        QVariantList values = m_definition.values;
        for (int i = 0; i < n; ++i) {
            values.append(rowIds.at(from + i));
        }
        DataRows rows;
        bool ran = false;
        m_db.select(columns + this->from() + placeholders(n) + QLatin1Char(')') + order, values,
                    rows, &ran);
        if (!ran) {
            return false;
        }
        take(rows);
    }
    return true;
}

qint64 KeyedSelection::countRows(const QVector<qint64>& rowIds)
{
    qint64 total = 0;
    bool counted = true;
    const bool ran = selectRows(kCountColumns, QString(), rowIds, [&](const DataRows& rows) {
        // Each statement must give exactly one row. Any other number makes the total -1, as a
        // failed statement does.
        counted = counted && rows.size() == 1;
        total += rows.isEmpty() ? 0 : rows.constFirst().value(QStringLiteral("Count")).toLongLong();
    });
    return ran && counted ? total : -1;
}

qint64 KeyedSelection::count(bool pages)
{
    if (m_failed) {
        return -1;
    }
    // The whole selection in memory: its rows counted by reading them back.
    if (m_chunk && !m_chunk->truncated() && !m_cursor) {
        // When the chunk is not truncated and nothing has been handed on yet, the chunk holds the
        // whole selection. New rows are taken in first, and if that truncates the chunk, the code
        // falls through to the full scan.
        if (!takeNewRows()) {
            m_failed = true;
            return -1;
        }
        if (!m_chunk->truncated()) {
            QVector<qint64> rowIds;
            rowIds.reserve(m_chunk->size());
            for (int i = 0; i < m_chunk->size(); ++i) {
                rowIds.append(m_chunk->rowId(i));
            }
            return countRows(rowIds);
        }
    }

    // Every row, each standing for its join rows; the first chunk kept on the way when the
    // selection has none yet.
    std::optional<KeyChunk> chunk;
    // A chunk is gathered only when one is wanted and none is held or was handed on yet.
    if (pages && !m_chunk && !m_cursor) {
        chunk.emplace(m_chunkKeys);
    }
    qint64 total = 0;
    bool error = false;
    // Rows whose multiplier is unknown: they are counted by SQLite in batches, a batch each time
    // 500 accumulate and the remainder after the scan.
    QVector<qint64> odd;
    const auto countOdd = [&]() {
        const qint64 counted = countRows(odd);
        odd.clear();
        if (counted < 0) {
            error = true;
        } else {
            total += counted;
        }
    };
    // Without a chunk, the scan reads NULL for StartTime and ID, since only GIndex and PathID are
    // needed.
    RowScan scan(m_definition.rowCondition, m_definition.rowValues, chunk.has_value());
    const bool read = scan.run(std::nullopt, [&](const ScannedRow& row) {
        if (error) {
            return;
        }
        const std::optional<qint64> joined = m_multipliers.of(row.gIndex, row.pathId);
        if (joined && *joined < 0) {
            error = true;
            return;
        }
        if (joined) {
            total += *joined;
        } else {
            odd.append(row.rowId);
            if (odd.size() >= kRowIdsPerStatement) {
                countOdd();
            }
        }
        // The same test accepts() makes, with no cursor to compare against here.
        if (chunk && (!joined || *joined > 0)) {
            chunk->offer(row);
        }
    });
    if (read && !error && !odd.isEmpty()) {
        countOdd();
    }
    // Unlike the path above, a failure here leaves m_failed unset.
    if (!read || error) {
        return -1;
    }
    if (chunk) {
        chunk->finish();
        m_chunk = std::move(chunk);
        m_scannedTo = scan.highest();
    }
    return total;
}

bool KeyedSelection::readRows(const QVector<qint64>& rowIds, QVector<VideoEventRecord>& page)
{
    // Within each statement, rows come in kOrder. The rowids come from the chunk's front in key
    // order, so each batch covers consecutive keys.
    return selectRows(kEventsColumns, kOrder, rowIds, [&](const DataRows& rows) {
        for (const DataRow& row : rows) {
            page.append(eventRecordFromRow(row));
        }
    });
}

bool KeyedSelection::nextPage(QVector<VideoEventRecord>& page)
{
    page.clear();
    while (!m_failed) {
        // The first call scans for a chunk; later calls only add the recorder's new rows to the
        // existing one.
        const bool read = m_chunk ? takeNewRows() : scanChunk();
        if (!read) {
            m_failed = true;
            break;
        }
        // An empty chunk that is not truncated means the selection is exhausted. A truncated one
        // is dropped, so the next pass scans for the keys after the cursor.
        if (m_chunk->isEmpty()) {
            if (!m_chunk->truncated()) {
                return false;
            }
            m_chunk.reset();  // the next chunk, after the cursor
            continue;
        }
        const int n = qMin(EventStream::defaultPageRows(), m_chunk->size());
        QVector<qint64> rowIds;
        rowIds.reserve(n);
        for (int i = 0; i < n; ++i) {
            rowIds.append(m_chunk->rowId(i));
        }
        // The cursor moves and the keys are dropped before the read. If every row read back is
        // gone or no longer matches, the loop goes on to the next keys instead of returning an
        // empty page.
        m_cursor = m_chunk->key(n - 1);
        m_chunk->dropFront(n);
        if (!readRows(rowIds, page)) {
            page.clear();
            m_failed = true;
            break;
        }
        if (!page.isEmpty()) {
            return true;
        }
    }
    return false;
}
