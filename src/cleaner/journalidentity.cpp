#include "cleaner/journalidentity.h"

#include "platform/drivemap.h"
#include "platform/machineidentity.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// The integer a one-value PRAGMA reads; false with `error` when it cannot be read.
bool pragmaValue(QSqlDatabase& db, const QString& pragma, qint64* value, QString* error)
{
    QSqlQuery query(db);
    // A statement that runs but yields no row fails here as well.
    if (!query.exec(QStringLiteral("PRAGMA ") + pragma) || !query.next()) {
        *error = query.lastError().text();
        return false;
    }
    *value = query.value(0).toLongLong();
    return true;
}

}  // namespace

JournalIdentity JournalIdentity::forDatabase(const QString& databasePath)
{
    const QString local = platform::toLocalPath(databasePath);
    // A path with no local form gives a null database text; cleanPath turns "/srv//db/./a.db" into
    // "/srv/db/a.db".
    return JournalIdentity(local.isEmpty() ? QString() : QDir::cleanPath(local),
                           platform::machineIdentity());
}

JournalIdentity::JournalIdentity(const QString& databaseLocalPath, const QString& machine)
    : m_database(databaseLocalPath), m_machine(machine)
{
}

QString JournalIdentity::mismatch(QSqlDatabase& db, QString* error) const
{
    qint64 pages = 0;
    qint64 applicationId = 0;
    qint64 format = 0;
    // page_count comes first so that an empty file is named as such rather than as a file without
    // a marker.
    if (!pragmaValue(db, QStringLiteral("page_count"), &pages, error)) {
        return QString();
    }
    // SQLite takes an empty file for an empty database: a journal that was emptied (a file
    // system repair, a hand reset) would pass for a new one and what it held be forgotten.
    if (pages == 0) {
        return QStringLiteral("it is empty, 0 bytes");
    }
    if (!pragmaValue(db, QStringLiteral("application_id"), &applicationId, error) ||
        !pragmaValue(db, QStringLiteral("user_version"), &format, error)) {
        return QString();
    }
    if (applicationId != kApplicationId) {
        return QStringLiteral(
            "it carries no marker of a Tidewell deletion journal: a file of "
            "another program, or a journal of an earlier release");
    }
    if (format != kFormat) {
        return QStringLiteral("it is written in format %1, this release reads format %2")
            .arg(format)
            .arg(kFormat);
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    // A file with the right marker and format but without this table is reported as foreign, not
    // as a read error.
    if (!query.exec(QStringLiteral("SELECT Database, Machine FROM Installation"))) {
        return QStringLiteral("it names no installation (%1)").arg(query.lastError().text());
    }
    if (!query.next()) {
        return QStringLiteral("it names no installation");
    }
    const QString database = query.value(0).toString();
    const QString machine = query.value(1).toString();
    if (query.next()) {
        return QStringLiteral("it names more than one installation");
    }
    // Compared as exact text: the same path in other letter case counts as another installation.
    if (database != m_database) {
        return QStringLiteral(
                   "it belongs to another installation: its database is %1, this "
                   "installation's is %2")
            .arg(database, m_database);
    }
    if (machine != m_machine) {
        return QStringLiteral("it was written on another machine (machine ID %1, this one is %2)")
            .arg(machine.isEmpty() ? QStringLiteral("none") : machine,
                 m_machine.isEmpty() ? QStringLiteral("none") : m_machine);
    }
    return QString();
}

bool JournalIdentity::stamp(QSqlDatabase& db, QString* error) const
{
    QSqlQuery query(db);
    // The statements are chained, so the first failure skips the rest and `error` carries its
    // reason.
    bool ok = query.exec(QStringLiteral("PRAGMA application_id=%1").arg(kApplicationId)) &&
              query.exec(QStringLiteral("PRAGMA user_version=%1").arg(kFormat)) &&
              query.exec(QStringLiteral(
                  "CREATE TABLE Installation (Database TEXT NOT NULL, Machine TEXT NOT NULL)"));
    if (ok) {
        ok =
            query.prepare(QStringLiteral("INSERT INTO Installation (Database, Machine) "
                                         "VALUES (?, ?)"));
        // A null text would bind as NULL.
        query.addBindValue(QString(m_database + QLatin1String("")));
        query.addBindValue(QString(m_machine + QLatin1String("")));
        // Runs only when the prepare succeeded; both columns are NOT NULL.
        ok = ok && query.exec();
    }
    if (!ok) {
        *error = query.lastError().text();
    }
    return ok;
}
