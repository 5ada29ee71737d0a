#include "archive_db/openedfile.h"

#include "archive_db/sqlitehandle.h"

#include <sqlite3.h>

namespace {

// SQLite's own view: whether the file the connection has open is no longer at its path. False
// when it cannot tell.
bool movedForSqlite(QSqlDatabase& db)
{
    sqlite3* connection = sqlitehandle::of(db);
    int moved = 0;
    return connection != nullptr &&
           sqlite3_file_control(connection, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK &&
           moved != 0;
}

}  // namespace

OpenedFile::OpenedFile(QSqlDatabase& db, const QString& localPath)
    : m_path(localPath), m_identity(platform::fileIdentity(localPath)), m_recorded(db.isOpen())
{
    m_movedAtOpen = !m_identity.valid || movedForSqlite(db);
}

OpenedFile::State OpenedFile::check(QSqlDatabase& db) const
{
    if (!m_recorded || !db.isOpen()) {
        return State::Unknown;
    }
    bool missing = false;
    const platform::FileIdentity now = platform::fileIdentity(m_path, &missing);
    if (!now.valid) {
        return missing ? State::Gone : State::Unknown;
    }
    if (m_movedAtOpen || now != m_identity || movedForSqlite(db)) {
        return State::Replaced;
    }
    return State::Same;
}
