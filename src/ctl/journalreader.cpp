#include "ctl/journalreader.h"

#include "cleaner/journalidentity.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

namespace {

const char kConnection[] = "tidewellctl-journal";

// The counts of the journal open on `db`, or why it is not `identity`'s; `error` when it cannot
// be read.
void readEntries(QSqlDatabase& db, const QString& file, const JournalIdentity& identity,
                 QJsonObject* journal, QString* error)
{
    const QString mismatch = identity.mismatch(db, error);
    if (!mismatch.isEmpty()) {
        (*journal)[QStringLiteral("entries")] = 0;
        (*journal)[QStringLiteral("pending")] = 0;
        (*journal)[QStringLiteral("foreign")] = mismatch;
        (*journal)[QStringLiteral("text")] =
            QStringLiteral(
                "%1 is not this installation's journal (%2): the service sets it aside "
                "at its next cycle and replays none of it; pending deletions it held "
                "may have been lost, `tidewellctl audit` finds their files")
                .arg(file, mismatch);
        return;
    }
    if (!error->isEmpty()) {
        return;
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (query.exec(QStringLiteral("SELECT count(*), TOTAL(Pending <> 0) FROM Entries")) &&
        query.next()) {
        const int entries = query.value(0).toInt();
        const int pending = int(query.value(1).toDouble());
        (*journal)[QStringLiteral("entries")] = entries;
        (*journal)[QStringLiteral("pending")] = pending;
        (*journal)[QStringLiteral("text")] =
            entries == 0 ? QStringLiteral("%1: no entry pending").arg(file)
                         : QStringLiteral(
                               "%1: %2 pending entries (%3 files that could not "
                               "be removed yet); the next cycle finishes them")
                               .arg(file)
                               .arg(entries)
                               .arg(pending);
    } else {
        *error = query.lastError().text();
    }
}

}  // namespace

QJsonObject readJournal(const QString& localStateFolder, const JournalIdentity& identity)
{
    QJsonObject journal;
    const QString file = localStateFolder + QStringLiteral("/journal.db");
    journal[QStringLiteral("file")] = file;
    if (!QFileInfo::exists(file)) {
        journal[QStringLiteral("exists")] = false;
        journal[QStringLiteral("entries")] = 0;
        journal[QStringLiteral("pending")] = 0;
        journal[QStringLiteral("text")] = QStringLiteral("no journal (%1): nothing pending").arg(file);
        return journal;
    }
    journal[QStringLiteral("exists")] = true;
    QString error;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kConnection));
        db.setDatabaseName(QStringLiteral("file://") +
                           QString::fromLatin1(QUrl::toPercentEncoding(file, "/")) +
                           QStringLiteral("?mode=ro"));
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            readEntries(db, file, identity, &journal, &error);
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(kConnection));
    if (!error.isEmpty()) {
        journal[QStringLiteral("error")] = error;
        journal[QStringLiteral("text")] = QStringLiteral("%1 cannot be read: %2").arg(file, error);
    }
    return journal;
}
