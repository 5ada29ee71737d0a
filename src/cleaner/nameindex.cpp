#include "cleaner/nameindex.h"

#include "archive_db/filenamescan.h"
#include "cleaner/sqlsupport.h"
#include "platform/servicenotify.h"

#include <QSet>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace {

// Rows that name files, camera or not: a row without a camera still names its file. The
// condition follows.
const QString kNamersQuery = QStringLiteral(
    "SELECT VideoEvents.ID AS ID, VideoEvents.StartTime AS StartTime, "
    "VideoEvents.FileName AS FileName, VideoArchive.Path AS Path FROM VideoEvents "
    "LEFT JOIN VideoArchive ON VideoEvents.PathID=VideoArchive.ID");
// Rows read per page when the file-name index is built.
const int kIndexPage = 2000;
// File names looked up by scanning VideoEvents (in rowid windows) rather than through the
// index: a lookup of fewer names than this, while the cycle has scanned fewer times than
// kScansAtMost. A scan costs a read of the table; the index costs that once and 8 bytes a row.
const int kScanNamesAtMost = 64;
const int kScansAtMost = 2;
// Rows whose FileName is stored as other than text that the index reads back at every lookup;
// with more, the cycle looks names up by scanning.
const int kOtherNamesAtMost = 400;
// Rows per scanning statement: each is a short read.
const int kScanWindow = 5000;
// Keys per block of the index (2 MB): a block is reserved whole when the first key comes.
const size_t kBlockKeys = size_t(1) << 18;

// Runs one read of VideoEvents rows naming files and appends them; false when it failed.
bool readNamers(QSqlDatabase& db, const QString& condition, const QVariantList& values,
                DataRows& rows)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(kNamersQuery + condition)) {
        return false;
    }
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    if (!query.exec()) {
        return false;
    }
    while (query.next()) {
        DataRow row;
        row.insert(QStringLiteral("ID"), query.value(0));
        row.insert(QStringLiteral("StartTime"), query.value(1));
        row.insert(QStringLiteral("FileName"), query.value(2));
        row.insert(QStringLiteral("Path"), query.value(3));
        rows.append(row);
    }
    const bool ok = !failed(query);
    query.finish();
    return ok;
}

qint64 maxRowid(QSqlDatabase& db, bool* ok)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    *ok = query.exec(QStringLiteral("SELECT max(rowid) FROM VideoEvents")) && query.next() &&
          !failed(query);
    const qint64 value = *ok ? query.value(0).toLongLong() : 0;
    query.finish();
    return value;
}

// The rowids ending the windows of a scan up to `top`, kScanWindow rows each: windows by rows,
// not by rowid values, so that rowids far apart cost no statements over empty ranges.
bool scanWindows(QSqlDatabase& db, qint64 top, QVector<qint64>* ends)
{
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (!query.prepare(QStringLiteral("SELECT rowid FROM VideoEvents WHERE rowid >= ? "
                                      "ORDER BY rowid LIMIT 1 OFFSET ") +
                       QString::number(kScanWindow - 1))) {
        return false;
    }
    for (qint64 from = std::numeric_limits<qint64>::min();;) {
        platform::keepAlive();
        query.addBindValue(from);
        if (!query.exec()) {
            return false;
        }
        const qint64 high = query.next() ? qMin(top, query.value(0).toLongLong()) : top;
        if (failed(query)) {
            return false;
        }
        query.finish();
        ends->append(high);
        if (high >= top) {
            return true;
        }
        from = high + 1;
    }
}

}  // namespace

// Reads the rowids and file names of VideoEvents into the index, page by page.
bool NameIndex::build(QSqlDatabase& db)
{
    m_blocks.clear();
    m_others.clear();
    qint64 last = 0;
    bool usable = true;
    const bool read = scanFileNames(
        db, kIndexPage,
        [&](qint64 rowid, FileNameKind kind, QStringView name) {
            last = rowid;
            if (rowid < 1 || rowid > qint64(0xffffffffLL)) {
                usable = false;
            }
            if (kind == FileNameKind::Text) {
                if (m_blocks.empty() || m_blocks.back().size() == kBlockKeys) {
                    m_blocks.emplace_back();
                    m_blocks.back().reserve(kBlockKeys);
                }
                m_blocks.back().push_back(quint64(qHash(name)) << 32 |
                                          (quint64(rowid) & 0xffffffffULL));
            } else if (kind == FileNameKind::Other) {
                m_others.append(rowid);
            }
        },
        [] { platform::keepAlive(); });
    if (!read) {
        return false;
    }
    for (std::vector<quint64>& block : m_blocks) {
        std::sort(block.begin(), block.end());
    }
    m_maxRowid = last;
    m_usable = usable && m_others.size() <= kOtherNamesAtMost;
    m_built = true;
    if (!m_usable) {
        m_blocks = {};
        m_others = QVector<qint64>();
    }
    return true;
}

bool NameIndex::lookUp(QSqlDatabase& db, const QStringList& names, DataRows& rows,
                       qint64* seenUpTo)
{
    const bool scanning = !m_built && names.size() < kScanNamesAtMost && m_scans < kScansAtMost;
    if (!scanning && !m_built && !build(db)) {
        *this = NameIndex();
        m_scans = kScansAtMost;
        return false;
    }
    if (scanning || !m_usable) {
        return scan(db, names, rows, seenUpTo);
    }

    *seenUpTo = m_maxRowid;
    QVariantList rowids;
    for (const QString& name : names) {
        const quint64 hash = quint64(qHash(QStringView(name))) << 32;
        for (const std::vector<quint64>& block : m_blocks) {
            auto it = std::lower_bound(block.cbegin(), block.cend(), hash);
            for (; it != block.cend() && (*it & ~0xffffffffULL) == hash; ++it) {
                rowids.append(qint64(*it & 0xffffffffULL));
            }
        }
    }
    for (const qint64 rowid : m_others) {
        rowids.append(rowid);
    }
    QSet<QString> wanted(names.cbegin(), names.cend());
    for (int from = 0; from < rowids.size(); from += kNamesPerLookup) {
        const QVariantList part = rowids.mid(from, kNamesPerLookup);
        DataRows found;
        if (!readNamers(db,
                        QStringLiteral(" WHERE VideoEvents.rowid IN (") +
                            placeholders(int(part.size())) + QLatin1Char(')'),
                        part, found)) {
            return false;
        }
        // A hash is not a name: only rows that really name one of them count.
        for (const DataRow& row : found) {
            if (wanted.contains(row.value(QStringLiteral("FileName")).toString())) {
                rows.append(row);
            }
        }
    }
    return true;
}

// Looks `names` up by reading VideoEvents up to its largest rowid, window by window.
bool NameIndex::scan(QSqlDatabase& db, const QStringList& names, DataRows& rows,
                     qint64* seenUpTo)
{
    ++m_scans;
    bool ok = false;
    const qint64 top = maxRowid(db, &ok);
    if (!ok) {
        return false;
    }
    *seenUpTo = top;
    QVector<qint64> ends;
    if (!scanWindows(db, top, &ends)) {
        return false;
    }
    for (int from = 0; from < names.size(); from += kNamesPerLookup) {
        const QStringList part = names.mid(from, kNamesPerLookup);
        const QString condition = QStringLiteral(" WHERE VideoEvents.rowid >= ? AND "
                                                 "VideoEvents.rowid <= ? AND FileName IN (") +
                                  placeholders(int(part.size())) + QLatin1Char(')');
        for (int w = 0; w < ends.size(); ++w) {
            platform::keepAlive();
            // Every end but the last is below `top`: the next rowid exists.
            const qint64 low = w == 0 ? std::numeric_limits<qint64>::min() : ends.at(w - 1) + 1;
            QVariantList values{low, ends.at(w)};
            for (const QString& name : part) {
                values.append(name);
            }
            if (!readNamers(db, condition, values, rows)) {
                return false;
            }
        }
    }
    return true;
}

bool NameIndex::lookUpNewer(QSqlDatabase& db, const QStringList& names, qint64 seenUpTo,
                            DataRows& rows)
{
    for (int from = 0; from < names.size(); from += kNamesPerLookup) {
        const QStringList part = names.mid(from, kNamesPerLookup);
        QVariantList values{seenUpTo};
        for (const QString& name : part) {
            values.append(name);
        }
        if (!readNamers(db,
                        QStringLiteral(" WHERE VideoEvents.rowid > ? AND FileName IN (") +
                            placeholders(int(part.size())) + QLatin1Char(')'),
                        values, rows)) {
            return false;
        }
    }
    return true;
}
