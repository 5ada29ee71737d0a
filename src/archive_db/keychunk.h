// KeyChunk: the keys (StartTime, ID, rowid) of the smallest rows a scan offered, at most a
// fixed number of them, sorted in SQLite's own order: a selection's next stretch of rows when no
// index of the recorder gives them in order. A key takes 32 bytes (a text or blob value, rare
// in a recorder's keys, takes its bytes on top), so memory is bounded by the limit, not by the
// table. Plain value type; any thread, one at a time.
#pragma once

#include "archive_db/rowscan.h"

#include <QByteArray>
#include <QVector>

#include <vector>

class KeyChunk
{
public:
    // A key held apart from any chunk: where a selection has got to.
    struct Key
    {
        StoredValue start;
        StoredValue id;
        qint64 rowId = 0;
    };

    explicit KeyChunk(int limit = 1);

    // Offers a row; it is kept while it is among the `limit` smallest offered.
    void offer(const ScannedRow& row);
    // Sorts the keys kept and drops all but the `limit` smallest. Call after the last offer.
    void finish();

    // Whether an offered row was dropped for the limit.
    bool truncated() const { return m_truncated; }
    int size() const { return int(m_keys.size() - m_begin); }
    bool isEmpty() const { return size() == 0; }

    // After finish(): the rowid and the whole key of the i-th smallest left.
    qint64 rowId(int i) const { return m_keys[m_begin + size_t(i)].rowId; }
    Key key(int i) const;
    // Whether the row's key is above the largest key the finished chunk held (handed on or not).
    bool aboveLast(const ScannedRow& row) const;

    // Drops the first `count` keys (those handed on).
    void dropFront(int count);

    // Adds a row to a finished chunk in its place (a row the recorder added since the scan),
    // unless the chunk is truncated and the row lies above its last key (a later chunk's); over
    // the limit, the largest key goes and the chunk is truncated.
    void insert(const ScannedRow& row);

private:
    struct Compact
    {
        qint64 rowId;
        qint64 start;  // an integer, or a real's bits
        qint64 id;
        StoredValue::Type startType;
        StoredValue::Type idType;
        quint32 bytes;  // 1 + index into m_bytes of the text or blob values, or 0
    };

    Compact compact(const ScannedRow& row);
    StoredValue value(StoredValue::Type type, qint64 bits, bool start, quint32 bytes) const;
    bool less(const Compact& a, const Compact& b) const;
    int compareRow(const ScannedRow& row, const Compact& key) const;
    void shrink();

    int m_limit;
    std::vector<Compact> m_keys;
    size_t m_begin = 0;  // keys before it were handed on
    bool m_truncated = false;
    bool m_bounded = false;  // m_bound holds the largest key that can still be kept
    Compact m_bound{};
    bool m_hasLast = false;  // m_last holds the largest key of the finished chunk
    Compact m_last{};
    QVector<QByteArray> m_bytes;  // start bytes, id bytes of the keys that have any
};
