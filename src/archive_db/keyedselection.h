// KeyedSelection: the recordings of one selection over VideoEvents (joined with Cameras and
// VideoArchive as VideoArchiveClient::selectEvents joins them) in (StartTime, ID, rowid) order,
// for a recorder database whose indexes do not give that order: the rows are found by scans of
// the whole table in rowid windows (RowScan), never by a statement that sorts or searches the
// table, so that every statement stays short whatever the table holds and whatever indexes the
// recorder keeps.
//
// A scan keeps the keys of the smallest rows that may belong to the selection, at most a chunk
// of them (KeyChunk): memory is bounded by the chunk, not by the table. Pages are read back by
// rowid with the selection's own condition, so SQLite itself decides every recording handed on
// (a row deleted, protected or changed since the scan is left out). When a chunk is used up
// and more rows may follow, the next scan takes the keys after the last one handed on. Rows the
// recorder adds after a scan (above the highest rowid it read) are taken in before each page.
// Between statements nothing is held, as with EventStream.
//
// The count is exact: the rows of a chunk that holds the whole selection are counted by reading
// them back; otherwise a scan counts every row, each standing for the join rows its GIndex and
// PathID match (JoinMultipliers), the rows whose values SQLite must compare itself joined by it.
// Exact only where SchemaProbe::scansMatchSql holds (the callers check).
//
// Main thread only (the shared connection of SQLiteClient).
#pragma once

#include "archive_db/joinmultipliers.h"
#include "archive_db/keychunk.h"
#include "archive_db/rowscan.h"
#include "archive_db/videoarchiveclient.h"

#include <QString>
#include <QVariantList>
#include <QVector>

#include <functional>

#include <optional>

class KeyedSelection
{
public:
    struct Definition
    {
        // The selection's condition over the joined row, with `values` bound to its "?"s.
        QString condition;
        QVariantList values;
        // The condition's part on VideoArchive alone (with its values); empty: none.
        QString folderCondition;
        QVariantList folderValues;
        // The condition's part on VideoEvents alone, its columns qualified (with its values):
        // the rows a scan reads.
        QString rowCondition;
        QVariantList rowValues;
        // Every row belongs to one camera (the condition pins its GIndex): read its row first.
        bool oneCamera = false;
    };

    // Keys a scan keeps at most.
    static constexpr int kChunkKeys = 65536;
    // The chunk of selections made from now on (tests make it small).
    static void setChunkKeys(int keys);

    KeyedSelection(SQLiteClient& db, Definition definition);

    // Starts from keys a wider scan gathered (every row of this selection among them, up to the
    // chunk's truncation) that read the table up to rowid `scannedTo`.
    void seed(KeyChunk chunk, std::optional<qint64> scannedTo);

    // The join rows the selection holds now; -1 when a statement failed (logged). Its first
    // scan keeps the first chunk of keys for the pages, unless `pages` is false (the pages
    // are read elsewhere): then it reads no key at all.
    qint64 count(bool pages = true);

    // Replaces `page` with the next recordings, at most the page size of EventStream; false,
    // with an empty page, once there are no more or a statement failed (then failed()).
    bool nextPage(QVector<VideoEventRecord>& page);

    bool failed() const { return m_failed; }

private:
    // Whether a scanned row may belong to the selection after the last key handed on: a key
    // after the cursor and a join row (or values SQLite must join). `error` is set when a
    // statement failed.
    bool accepts(const ScannedRow& row, bool* error);
    bool scanChunk();
    bool takeNewRows();
    // Runs `columns` over the join of the rows `rowIds` (in statements of a few hundred each),
    // ordered by `order`, handing each statement's rows to `take`.
    bool selectRows(const QString& columns, const QString& order, const QVector<qint64>& rowIds,
                    const std::function<void(const DataRows&)>& take);
    qint64 countRows(const QVector<qint64>& rowIds);
    bool readRows(const QVector<qint64>& rowIds, QVector<VideoEventRecord>& page);
    QString from() const;

    SQLiteClient& m_db;
    Definition m_definition;
    JoinMultipliers m_multipliers;
    int m_chunkKeys;
    std::optional<KeyChunk> m_chunk;
    std::optional<qint64> m_scannedTo;
    std::optional<KeyChunk::Key> m_cursor;
    bool m_failed = false;
};
