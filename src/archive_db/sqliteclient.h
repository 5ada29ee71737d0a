// SQLiteClient: the SQL client over the archive database, on the SQL module's one default
// connection, which every client in the process shares and none closes on destruction.
// Main thread only: a connection may be used only in the thread that created it.
#pragma once

#include "archive_db/idataclient.h"
#include "archive_db/openedfile.h"

#include <QObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QVariantList>

class SQLiteClient : public QObject, public IDataClient
{
    Q_OBJECT

public:
    explicit SQLiteClient(QObject* parent = nullptr);

    // Opens `path` ("VideoArchive.db" when empty) on the shared connection unless it is already
    // open on exactly that name. Never creates a database file: a missing file fails, with an
    // ERROR line naming the file as given and its local path. A wait for another connection's
    // lock ends after the busy timeout (5 s, 2 s read-only) or as soon as the process is asked
    // to stop (lockwait.h), whichever comes first.
    int connectToDb(const QString& path) override;
    // From the next connectToDb on, every client of the process opens the database read-only,
    // waiting at most 2 s for a writer's lock: for readers that must never change it. Call
    // before the first client connects.
    static void setReadOnly(bool readOnly);

    // Whether the shared connection is open (on whatever database it was last opened).
    bool isOpen() const { return m_db.isOpen(); }
    int close() override;

    // When the file the shared connection has open is no longer the file at its path
    // (openedfile.h: replaced, or gone), closes the connection with one line that says so; the
    // next connectToDb opens whatever the path names then. What was found is returned.
    OpenedFile::State closeIfReplaced();
    int execute(const QString& statement) override;
    int select(const QString& query, DataRows& rows) override;

    // The same with `values` bound, in order, to the statement's "?" placeholders, so that no
    // value can change the statement. The log shows the statement text with its placeholders.
    // `rowsAffected`, when given, receives the number of rows the statement changed
    // (meaningful only when 0 is returned).
    int execute(const QString& statement, const QVariantList& values, int* rowsAffected = nullptr);
    // `ran`, when given, tells whether the query ran to its end (false: the database is not
    // open or the query failed, and nothing was appended).
    int select(const QString& query, const QVariantList& values, DataRows& rows,
               bool* ran = nullptr);

    // The database's own text of this client's last failure (an open, a statement, a read),
    // such as "no such column: ObjType"; empty when none failed yet.
    QString lastErrorText() const { return m_lastError; }

private:
    void noteFailure(const QSqlError& error);

    QSqlDatabase m_db;
    QString m_lastError;
};

// The database's own text of a failure ("no such column: ObjType"), or the driver's where the
// database gave none: the driver's part ("Unable to execute statement") adds nothing to it.
QString sqlErrorReason(const QSqlError& error);
