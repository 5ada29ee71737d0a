// scanFileNames: every row of VideoEvents with its rowid and FileName, read straight through
// SQLite on the shared connection, for reading the whole table at the library's own speed (the
// SQL module's rows, values and maps cost several times as much at a million rows).
//
// Rows come in rowid order, in pages of `pageRows`: each page is one run of one prepared
// statement, reset before the next page, so no read lock is held between pages and the
// recorder commits between two of them. A row deleted or added between pages is seen or not,
// as with any read in pages.
//
// Main thread only (the shared connection of SQLiteClient).
#pragma once

#include <QSqlDatabase>
#include <QStringView>
#include <QtGlobal>

#include <functional>

enum class FileNameKind {
    Null,   // NULL: names no file
    Text,   // TEXT: `name` holds it exactly as the SQL module reads it
    Other,  // a number or a blob: `name` is empty; read the row through the SQL module
};

// Calls `onRow` for every row and `onPage` after each page. `name` is valid only during the
// call. False when the connection is not an open SQLite one or a statement failed (the rows
// given so far were read correctly, the rest were not read).
bool scanFileNames(
    QSqlDatabase& db, int pageRows,
    const std::function<void(qint64 rowid, FileNameKind kind, QStringView name)>& onRow,
    const std::function<void()>& onPage = {});
