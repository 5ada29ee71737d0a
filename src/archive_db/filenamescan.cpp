/*
 * Reads VideoEvents in rowid pages through one prepared statement. Each run binds the first rowid
 * still unread and the page size, and passes each row to onRow by the storage class of its
 * FileName. The statement is then reset and onPage is called, and the next run starts just after
 * the last rowid read.
 */
#include "archive_db/filenamescan.h"

#include "archive_db/sqlitehandle.h"

#include <sqlite3.h>

#include <limits>

bool scanFileNames(QSqlDatabase& db, int pageRows,
                   const std::function<void(qint64, FileNameKind, QStringView)>& onRow,
                   const std::function<void()>& onPage)
{
    // With zero rows a page, read < pageRows could never hold and the loop would never end.
    if (pageRows < 1) {
        return false;
    }
    const sqlitehandle::Statement statement =
        sqlitehandle::prepare(sqlitehandle::of(db),
                              "SELECT rowid, FileName FROM VideoEvents WHERE rowid >= ? "
                              "ORDER BY rowid LIMIT ?");
    if (!statement) {
        return false;
    }

    // The smallest 64-bit value, so negative rowids are read too.
    sqlite3_int64 from = std::numeric_limits<sqlite3_int64>::min();
    for (;;) {
        if (sqlite3_reset(statement.get()) != SQLITE_OK ||
            sqlite3_bind_int64(statement.get(), 1, from) != SQLITE_OK ||
            sqlite3_bind_int(statement.get(), 2, pageRows) != SQLITE_OK) {
            return false;
        }
        int read = 0;
        sqlite3_int64 last = 0;
        int step = SQLITE_ROW;
        while ((step = sqlite3_step(statement.get())) == SQLITE_ROW) {
            ++read;
            last = sqlite3_column_int64(statement.get(), 0);
            switch (sqlite3_column_type(statement.get(), 1)) {
            case SQLITE_NULL:
                onRow(last, FileNameKind::Null, QStringView());
                break;
            case SQLITE_TEXT: {
                // As the SQL module reads a TEXT value: SQLite's UTF-16 form of it, whole.
                const void* text = sqlite3_column_text16(statement.get(), 1);
                const int bytes = sqlite3_column_bytes16(statement.get(), 1);
                if (text == nullptr && bytes > 0) {
                    return false;  // out of memory
                }
                onRow(last, FileNameKind::Text,
                      QStringView(static_cast<const QChar*>(text), bytes / int(sizeof(QChar))));
                break;
            }
            default:
                onRow(last, FileNameKind::Other, QStringView());
                break;
            }
        }
        // Ends the page's read before the next one begins.
        if (sqlite3_reset(statement.get()) != SQLITE_OK || step != SQLITE_DONE) {
            return false;
        }
        if (onPage) {
            onPage();
        }
        // A short page means no rows are left; at the largest rowid, last + 1 would overflow.
        if (read < pageRows || last == std::numeric_limits<sqlite3_int64>::max()) {
            return true;
        }
        // The next page resumes by value, not by offset: after rowid 2000 it reads rowid >= 2001.
        from = last + 1;
    }
}
