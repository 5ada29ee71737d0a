// FileNamers: which rows of VideoEvents name which real file, for the files of one batch (or
// one part of the journal's replay). A file goes only when no row names it any more: rows
// elsewhere in the table may name the same file (archive folder rows that differ only in
// letter case or repeat one path, links), and it stays while any of them remains.
//
// The rows are looked up through the cycle's NameIndex before the transaction, and those the
// recorder added since inside it, while no one else can write; they are resolved to real files
// (through the cycle's RecordingChecks) once the transaction is over. A row names a file when
// its archive folder text and day folder resolve to a real day folder holding its file name.
// Main thread only.
#pragma once

#include "archive_db/idataclient.h"

#include <QHash>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QtGlobal>

class NameIndex;
class RecordingChecks;

class FileNamers
{
public:
    // For the files named `names` (plain file names, each once).
    explicit FileNamers(QStringList names);

    // Reads the rows naming one of the names through `index`; nothing to read without names.
    // False, and known() false, when the lookup failed.
    bool lookUp(QSqlDatabase& db, NameIndex& index);
    // Inside the transaction, after lookUp: the rows added since. Nothing happens once a
    // lookup failed.
    bool lookUpNewer(QSqlDatabase& db);
    // Whether every row naming one of the names was read (true before any lookup).
    bool known() const { return m_known; }

    // Works out the real file each row read names.
    void resolve(RecordingChecks& checks);

    // Whether the row `id` was found naming `file` (a local path below a real day folder).
    bool names(qint64 id, const QString& file) const { return m_rows.value(file).contains(id); }
    // The rows left naming `file`.
    int rowsNaming(const QString& file) const { return m_rows.value(file).size(); }
    // Takes a deleted row out of every file it named.
    void forget(qint64 id);

private:
    void add(RecordingChecks& checks, const DataRow& row);

    QStringList m_names;
    DataRows m_read;
    qint64 m_seenUpTo = 0;
    bool m_known = true;

    // Keys are row IDs; a row that no deletion can take away (an ID not stored as an integer of
    // at least 1) gets a key of its own below 0.
    QHash<QString, QSet<qint64>> m_rows;  // real file -> rows naming it
    QHash<qint64, QStringList> m_files;   // row -> the real files it names
    qint64 m_nextUndeletable = -1;
};
