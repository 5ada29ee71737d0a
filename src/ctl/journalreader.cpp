/*
 * Reports the cleaner's journal in the state folder as JSON with file, state, state_text, entries
 * and pending. readJournal opens journal.db on a separate read-only connection. readOpen checks
 * through JournalIdentity that the journal belongs to this installation, then counts its Entries.
 * journalState shapes every outcome, so callers always get the same five keys, with state "none",
 * "not_ours", "empty", "pending" or "unreadable".
 */
#include "ctl/journalreader.h"

#include "cleaner/journalidentity.h"
#include "ctl/report.h"

#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

namespace {

// A named connection keeps the journal apart from the default connection that holds
// VideoArchive.db.
const char kConnection[] = "tidewellctl-journal";

QJsonObject journalState(const QString& file, const QString& state, const QString& text,
                         int entries = 0, int pending = 0)
{
    return QJsonObject{{QStringLiteral("file"), file},
                       {QStringLiteral("state"), state},
                       {QStringLiteral("state_text"), text},
                       {QStringLiteral("entries"), entries},
                       {QStringLiteral("pending"), pending}};
}

// The journal open on `db`: its counts, or why it is not `identity`'s (the service sets such a
// journal aside); `error` when it cannot be read.
QJsonObject readOpen(QSqlDatabase& db, const QString& file, const JournalIdentity& identity,
                     QString* error)
{
    // A mismatch wins over a read error: it is checked first, and `error` is only looked at when
    // no mismatch was found.
    const QString mismatch = identity.mismatch(db, error);
    if (!mismatch.isEmpty()) {
        return journalState(file, QStringLiteral("not_ours"),
                            QStringLiteral("%1 is not this installation's journal (%2): the "
                                           "service sets it aside at its next cycle and replays "
                                           "none of it; pending deletions it held may have been "
                                           "lost, `tidewellctl audit` finds their files")
                                .arg(file, mismatch));
    }
    QJsonObject journal;
    if (!error->isEmpty()) {
        return journal;
    }
    QSqlQuery query(db);
    query.setForwardOnly(true);
    if (query.exec(QStringLiteral("SELECT count(*), TOTAL(Pending <> 0) FROM Entries")) &&
        query.next()) {
        const int entries = query.value(0).toInt();
        const int pending = int(query.value(1).toDouble());
        journal =
            entries == 0
                ? journalState(file, QStringLiteral("empty"),
                               QStringLiteral("%1: no entry pending").arg(file))
                : journalState(
                      file, QStringLiteral("pending"),
                      QStringLiteral("%1: %2 (%3 that could not be "
                                     "removed yet); the next cycle "
                                     "finishes them")
                          .arg(file,
                               countText(entries, QStringLiteral("pending entry"),
                                         QStringLiteral("pending entries")),
                               countText(pending, QStringLiteral("file"), QStringLiteral("files"))),
                      entries, pending);
    } else {
        *error = query.lastError().text();
    }
    return journal;
}

}  // namespace

QJsonObject readJournal(const QString& localStateFolder, const JournalIdentity& identity)
{
    const QString file = localStateFolder + QStringLiteral("/journal.db");
    if (!QFileInfo::exists(file)) {
        return journalState(file, QStringLiteral("none"),
                            QStringLiteral("no journal (%1): nothing pending").arg(file));
    }
    QJsonObject journal;
    QString error;
    {
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QLatin1String(kConnection));
        // The path is percent-encoded with '/' kept, so spaces or '?' in it cannot break the URI.
        // mode=ro and QSQLITE_OPEN_READONLY both keep the open read-only, and the busy timeout
        // waits up to 2 s for a writer.
        db.setDatabaseName(QStringLiteral("file://") +
                           QString::fromLatin1(QUrl::toPercentEncoding(file, "/")) +
                           QStringLiteral("?mode=ro"));
        db.setConnectOptions(
            QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=2000"));
        if (!db.open()) {
            error = db.lastError().text();
        } else {
            journal = readOpen(db, file, identity, &error);
        }
        // The QSqlDatabase handle lives only inside this block, so no copy is left when
        // removeDatabase drops the connection.
        db.close();
    }
    QSqlDatabase::removeDatabase(QLatin1String(kConnection));
    // Any error from the open, the identity check or the count yields the same "unreadable" state,
    // replacing whatever readOpen returned.
    if (!error.isEmpty()) {
        return journalState(file, QStringLiteral("unreadable"),
                            QStringLiteral("%1 cannot be read: %2").arg(file, error));
    }
    return journal;
}
