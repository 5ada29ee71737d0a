// OpenedFile: whether the file a database connection has open is still the file at its path.
// A connection keeps the file it opened: when that file is renamed away or removed and another
// put in its place (what a restore does), the connection goes on reading the old one and every
// write fails ("attempt to write a readonly database"); when it is removed and nothing takes
// its place, the connection reads a file nobody else sees. Such a connection must be opened
// again, and this tells when.
//
// Recorded right after the connection opened: the device and inode its path names then,
// confirmed by SQLite as the file it has open (SQLITE_FCNTL_HAS_MOVED). Checked later against
// the device and inode the path names now, and SQLite asked again. Main thread only, like the
// connection.
#pragma once

#include "platform/fileops.h"

#include <QSqlDatabase>
#include <QString>

class OpenedFile
{
public:
    enum class State {
        Same,      // the path still names the file the connection has open
        Replaced,  // the path names another file
        Gone,      // the path names no file
        Unknown,   // nothing recorded, the connection is closed, or the path cannot be looked at
    };

    OpenedFile() = default;
    // What `db`, just opened on `localPath`, has open.
    OpenedFile(QSqlDatabase& db, const QString& localPath);

    // `db` (the connection recorded) against its path now.
    State check(QSqlDatabase& db) const;

    QString localPath() const { return m_path; }

private:
    QString m_path;
    platform::FileIdentity m_identity;
    bool m_recorded = false;
    bool m_movedAtOpen = false;  // replaced or gone between the open and the record
};
