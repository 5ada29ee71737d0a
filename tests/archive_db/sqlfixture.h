// Fixture helpers for the archive_db tests: SQLite files written and read through connections
// of their own, apart from the shared default connection that the code under test uses.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariant>

namespace sqlfixture {

// Runs `statements` in order on `file` (created when missing). Empty on success, else the
// failing statement and the driver's message.
inline QString run(const QString& file, const QStringList& statements)
{
    static int serial = 0;
    const QString name = QStringLiteral("fixture%1").arg(++serial);
    QString failure;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (!db.open()) {
            failure = db.lastError().text();
        }
        for (int i = 0; failure.isEmpty() && i < statements.size(); ++i) {
            QSqlQuery q(db);
            if (!q.exec(statements.at(i))) {
                failure = statements.at(i) + QStringLiteral(": ") + q.lastError().text();
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return failure;
}

// The first column of each row `query` returns on `file`, as text ("<error>" on failure).
inline QStringList column(const QString& file, const QString& query)
{
    static int serial = 0;
    const QString name = QStringLiteral("reader%1").arg(++serial);
    QStringList values;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(file);
        if (db.open()) {
            QSqlQuery q(db);
            if (!q.exec(query)) {
                values << QStringLiteral("<error>");
            }
            while (q.next()) {
                values << q.value(0).toString();
            }
        } else {
            values << QStringLiteral("<error>");
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return values;
}

// The recorder's tables, as the service reads them. No keys: the recorder's schema does not
// promise unique IDs.
inline QStringList archiveSchema()
{
    return {
        QStringLiteral("CREATE TABLE VideoArchive (ID INTEGER, Path TEXT, ObjType INTEGER, "
                       "GIndex INTEGER, CreateTime REAL, Param INTEGER)"),
        QStringLiteral("CREATE TABLE Cameras (GIndex INTEGER, Name TEXT, Settings TEXT)"),
        QStringLiteral("CREATE TABLE VideoEvents (ID INTEGER, StartTime REAL, EndTime REAL, "
                       "FileName TEXT, FileSize INTEGER, GIndex INTEGER, PathID INTEGER, "
                       "ProtectedRec INTEGER)"),
    };
}

}  // namespace sqlfixture
