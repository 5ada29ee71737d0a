/*
 * Keeps each row's key as a Compact: StartTime and ID as integers or a real's bits, with their
 * storage classes, and any text or blob bytes kept aside in m_bytes. offer collects keys, and
 * whenever they reach twice the limit, shrink keeps the limit smallest and a bound that later
 * offers must stay below. finish sorts what is left and records its last key; dropFront and insert
 * then maintain that sorted window.
 */
#include "archive_db/keychunk.h"

#include <algorithm>
#include <cstring>

namespace {

qint64 bitsOf(const StoredValue& v)
{
    if (v.type == StoredValue::Type::Real) {
        qint64 bits = 0;
        // Copies the bits unchanged, so realOf gives back the same double.
        std::memcpy(&bits, &v.real, sizeof bits);
        return bits;
    }
    // Text, blob and NULL hold 0 here; their value is their type and their bytes.
    return v.type == StoredValue::Type::Integer ? v.integer : 0;
}

bool hasBytes(StoredValue::Type type)
{
    return type == StoredValue::Type::Text || type == StoredValue::Type::Blob;
}

double realOf(qint64 bits)
{
    double real = 0.0;
    std::memcpy(&real, &bits, sizeof real);
    return real;
}

// storedvalue::compare for two values that are NULL or numbers, kept as bits.
int compareNumbers(StoredValue::Type ta, qint64 a, StoredValue::Type tb, qint64 b)
{
    const bool nullA = ta == StoredValue::Type::Null;
    const bool nullB = tb == StoredValue::Type::Null;
    if (nullA || nullB) {
        return nullA == nullB ? 0 : (nullA ? -1 : 1);
    }
    if (ta == StoredValue::Type::Integer && tb == StoredValue::Type::Integer) {
        return a == b ? 0 : (a < b ? -1 : 1);
    }
    if (ta == StoredValue::Type::Real && tb == StoredValue::Type::Real) {
        const double x = realOf(a);
        const double y = realOf(b);
        return x == y ? 0 : (x < y ? -1 : 1);
    }
    if (ta == StoredValue::Type::Integer) {
        return storedvalue::compareIntegerReal(a, realOf(b));
    }
    // With the real on the left, the integer-first comparison is run the other way round and its
    // sign flipped.
    return -storedvalue::compareIntegerReal(b, realOf(a));
}

}  // namespace

// Keeps at least one key, so m_limit - 1 is a valid index in shrink.
KeyChunk::KeyChunk(int limit) : m_limit(qMax(1, limit)) {}

KeyChunk::Compact KeyChunk::compact(const ScannedRow& row)
{
    Compact c;
    c.rowId = row.rowId;
    c.start = bitsOf(row.start);
    c.id = bitsOf(row.id);
    c.startType = row.start.type;
    c.idType = row.id.type;
    c.bytes = 0;
    if (hasBytes(c.startType) || hasBytes(c.idType)) {
        m_bytes.append(row.start.bytes);
        m_bytes.append(row.id.bytes);
        // Both values of a row go in together, so pair n holds start at 2n and id at 2n+1, and
        // bytes holds n + 1. The first such row leaves 2 entries and gets 1, which value reads
        // back at 0 and 1.
        c.bytes = quint32(m_bytes.size() / 2);
    }
    return c;
}

StoredValue KeyChunk::value(StoredValue::Type type, qint64 bits, bool start, quint32 bytes) const
{
    StoredValue v;
    v.type = type;
    if (type == StoredValue::Type::Real) {
        v.real = realOf(bits);
    } else if (type == StoredValue::Type::Integer) {
        v.integer = bits;
    } else if (bytes != 0) {
        v.bytes = m_bytes.at(int(bytes - 1) * 2 + (start ? 0 : 1));
    }
    return v;
}

KeyChunk::Key KeyChunk::key(int i) const
{
    const Compact& c = m_keys[m_begin + size_t(i)];
    Key k;
    k.start = value(c.startType, c.start, true, c.bytes);
    k.id = value(c.idType, c.id, false, c.bytes);
    k.rowId = c.rowId;
    return k;
}

bool KeyChunk::less(const Compact& a, const Compact& b) const
{
    // Numbers (the recorder's keys) compare without building values.
    const bool numbers = !hasBytes(a.startType) && !hasBytes(b.startType) && !hasBytes(a.idType) &&
                         !hasBytes(b.idType);
    int c = 0;
    if (numbers) {
        c = compareNumbers(a.startType, a.start, b.startType, b.start);
        if (c == 0) {
            c = compareNumbers(a.idType, a.id, b.idType, b.id);
        }
    } else {
        c = storedvalue::compare(value(a.startType, a.start, true, a.bytes),
                                 value(b.startType, b.start, true, b.bytes));
        if (c == 0) {
            c = storedvalue::compare(value(a.idType, a.id, false, a.bytes),
                                     value(b.idType, b.id, false, b.bytes));
        }
    }
    // The rowid breaks ties, so two distinct rows never compare equal, and sort and nth_element
    // get a strict order.
    return c != 0 ? c < 0 : a.rowId < b.rowId;
}

int KeyChunk::compareRow(const ScannedRow& row, const Compact& key) const
{
    // The same order as less, with the row's own values on the left: positive when the row comes
    // after the key.
    int c = storedvalue::compare(row.start, value(key.startType, key.start, true, key.bytes));
    if (c == 0) {
        c = storedvalue::compare(row.id, value(key.idType, key.id, false, key.bytes));
    }
    if (c == 0 && row.rowId != key.rowId) {
        c = row.rowId < key.rowId ? -1 : 1;
    }
    return c;
}

void KeyChunk::offer(const ScannedRow& row)
{
    // Every kept key is at or below the bound, and at least limit of them are, so a row above it
    // can never be among the limit smallest.
    if (m_bounded && compareRow(row, m_bound) > 0) {
        m_truncated = true;
        return;
    }
    m_keys.push_back(compact(row));
    // Cutting only at twice the limit means each nth_element discards as many keys as it keeps:
    // with limit 1000, 2000 keys go back to 1000.
    if (m_keys.size() >= size_t(m_limit) * 2) {
        shrink();
    }
}

void KeyChunk::shrink()
{
    const auto by = [this](const Compact& a, const Compact& b) { return less(a, b); };
    if (m_keys.size() > size_t(m_limit)) {
        // Puts the limit-th smallest key at index limit - 1 with all smaller keys before it,
        // unsorted, so the resize keeps exactly the limit smallest.
        std::nth_element(m_keys.begin(), m_keys.begin() + (m_limit - 1), m_keys.end(), by);
        m_bound = m_keys[size_t(m_limit - 1)];
        m_bounded = true;
        m_keys.resize(size_t(m_limit));
        m_truncated = true;
    }
}

void KeyChunk::finish()
{
    shrink();
    std::sort(m_keys.begin(), m_keys.end(),
              [this](const Compact& a, const Compact& b) { return less(a, b); });
    // Only the kept keys' texts and blobs stay.
    if (!m_bytes.isEmpty()) {
        QVector<QByteArray> kept;
        for (Compact& c : m_keys) {
            if (c.bytes != 0) {
                kept.append(m_bytes.at(int(c.bytes - 1) * 2));
                kept.append(m_bytes.at(int(c.bytes - 1) * 2 + 1));
                c.bytes = quint32(kept.size() / 2);
            }
        }
        m_bytes = kept;
    }
    // m_last outlives dropFront, so insert and aboveLast still know where this chunk ended.
    m_hasLast = !m_keys.empty();
    if (m_hasLast) {
        m_last = m_keys.back();
    }
}

bool KeyChunk::aboveLast(const ScannedRow& row) const
{
    return m_hasLast && compareRow(row, m_last) > 0;
}

void KeyChunk::dropFront(int count)
{
    // The count is clamped to the keys held, and a negative count drops none. The vector is erased
    // only once every key is handed on, so dropping does not shift it each time.
    m_begin = qMin(m_keys.size(), m_begin + size_t(qMax(0, count)));
    if (m_begin == m_keys.size()) {
        m_keys.erase(m_keys.begin(), m_keys.begin() + std::ptrdiff_t(m_begin));
        m_begin = 0;
    }
}

void KeyChunk::insert(const ScannedRow& row)
{
    // A truncated chunk is followed by the next one: a row beyond its last key (or any row,
    // when it had none) belongs there.
    if (m_truncated && (!m_hasLast || aboveLast(row))) {
        return;
    }
    // A binary search over the sorted keys not yet handed on finds the first key not below the
    // row, and the row goes before it.
    const auto at =
        std::partition_point(m_keys.begin() + std::ptrdiff_t(m_begin), m_keys.end(),
                             [&](const Compact& key) { return compareRow(row, key) > 0; });
    m_keys.insert(at, compact(row));
    bool dropped = false;
    // The largest key now belongs to a later chunk, hence truncated.
    if (m_keys.size() - m_begin > size_t(m_limit)) {
        m_keys.pop_back();
        m_truncated = true;
        dropped = true;
    }
    // After a pop, the largest key left is the new last; otherwise, a row above the old last
    // becomes it.
    if (dropped || !m_hasLast || compareRow(row, m_last) > 0) {
        m_last = m_keys.back();
        m_hasLast = true;
    }
}
