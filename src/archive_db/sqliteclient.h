// SQLiteClient: the SQL client over the archive database, on the SQL module's one default
// connection, which every client in the process shares and none closes on destruction.
// Main thread only: a connection may be used only in the thread that created it.
#pragma once

#include "archive_db/idataclient.h"

#include <QObject>
#include <QSqlDatabase>
#include <QVariantList>

class SQLiteClient : public QObject, public IDataClient
{
    Q_OBJECT

public:
    explicit SQLiteClient(QObject* parent = nullptr);

    // Opens `path` ("VideoArchive.db" when empty) on the shared connection unless it is already
    // open on exactly that name. Never creates a database file: a missing file fails, with an
    // ERROR line naming the file as given and its local path.
    int connectToDb(const QString& path) override;
    // From the next connectToDb on, every client of the process opens the database read-only,
    // waiting at most 2 s for a writer's lock: for readers that must never change it. Call
    // before the first client connects.
    static void setReadOnly(bool readOnly);

    // Whether the shared connection is open (on whatever database it was last opened).
    bool isOpen() const { return m_db.isOpen(); }
    int close() override;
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

private:
    QSqlDatabase m_db;
};
