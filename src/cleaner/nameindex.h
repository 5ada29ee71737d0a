// NameIndex: finds the rows of VideoEvents that name given file names, for one cleaning cycle.
// A file stays while any other row names it, so every batch asks which rows name its files.
//
// Small lookups early in a cycle scan the table in windows of rows (each window one short
// statement, by rows rather than rowid values, so that rowids far apart cost nothing). Larger
// ones build the index once per cycle: the 32-bit hash of each row's FileName beside its
// rowid, sorted (8 bytes a row, in blocks of a fixed size filled one after the other, so that
// building it never holds two copies of it), read in short pages; a lookup then reads only the
// rows whose hash matches and keeps those whose name really matches. Rows whose FileName is stored as a
// number or a blob are kept aside and read back at every lookup, as the SQL module reads
// them. An archive whose rowids do not fit in 32 bits, or with many such rows, is looked up by
// scanning instead. Rows added after the index was read have larger rowids: lookUp says up to
// which rowid it looked, and lookUpNewer reads the rest, inside the transaction.
//
// Rows come as DataRow maps with "ID", "StartTime", "FileName" and "Path" (the archive folder
// row's, NULL without one): a row without a camera still names its file.
// Main thread only (the shared connection).
#pragma once

#include "archive_db/idataclient.h"

#include <QSqlDatabase>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

#include <vector>

class NameIndex
{
public:
    // Appends every row that names one of `names` to `rows`. Sets `seenUpTo` to the rowid up
    // to which rows were considered. False when a statement failed (`rows` then holds part of
    // them at most); an index that could not be built is not tried again in the cycle.
    bool lookUp(QSqlDatabase& db, const QStringList& names, DataRows& rows, qint64* seenUpTo);

    // Appends the rows above `seenUpTo` that name one of `names`: those added since lookUp.
    static bool lookUpNewer(QSqlDatabase& db, const QStringList& names, qint64 seenUpTo,
                            DataRows& rows);

private:
    bool build(QSqlDatabase& db);
    bool scan(QSqlDatabase& db, const QStringList& names, DataRows& rows, qint64* seenUpTo);

    bool m_built = false;
    bool m_usable = true;
    std::vector<std::vector<quint64>> m_blocks;  // hash << 32 | rowid, each block sorted
    QVector<qint64> m_others;  // rowids of names stored as other than text
    qint64 m_maxRowid = 0;
    int m_scans = 0;
};
