// JournalIdentity: which installation a deletion journal belongs to, and the format it is
// written in. A journal names files to remove once their rows are gone; a journal that is not
// this installation's own (copied in with a restored state folder, shared through a common log
// folder, left by an earlier release, emptied by a file system repair) names files this service
// must never touch, or has lost what it held. So a journal carries its identity, and one that
// does not carry this installation's is set aside, never replayed:
//   - the format marker, in the file's header: SQLite's application_id (kApplicationId) and
//     user_version (kFormat);
//   - the installation, in its one-row table Installation: the local path of the archive
//     database it journals (through the drive map) and the machine it was written on
//     (platform/machineidentity.h). Nothing can be written into the recorder's database, so
//     these are what an installation is known by.
// The service's journal and tidewellctl's reading of it share this. Main thread only.
#pragma once

#include <QSqlDatabase>
#include <QString>

class JournalIdentity
{
public:
    // "TWDJ": Tidewell's deletion journal.
    static constexpr int kApplicationId = 0x5457444a;
    // 2: Entries with the marker and the table Installation (the release before wrote Entries
    // alone, without a marker).
    static constexpr int kFormat = 2;

    // The installation whose archive database is `databasePath` (a Windows path text), on
    // this machine.
    static JournalIdentity forDatabase(const QString& databasePath);
    // An identity given in full (a journal of another installation, in tests).
    JournalIdentity(const QString& databaseLocalPath, const QString& machine);

    QString databaseLocalPath() const { return m_database; }
    QString machine() const { return m_machine; }

    // Why the journal open on `db` is not this installation's, in words for the log: it is an
    // empty file, or carries no marker, another format, no installation, or another's; empty
    // when it is ours. When its
    // header or its table cannot be read at all, `error` receives the database's reason and the
    // result is empty: a damaged file, not a foreign one.
    QString mismatch(QSqlDatabase& db, QString* error) const;

    // Writes the marker and this installation into the new, empty journal open on `db`, inside
    // the caller's write transaction. False, with `error`, when a statement failed.
    bool stamp(QSqlDatabase& db, QString* error) const;

private:
    QString m_database;
    QString m_machine;
};
