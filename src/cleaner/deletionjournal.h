// DeletionJournal: Tidewell's own record of the recordings whose rows are being deleted, so
// that a file whose row went is never left behind by a crash or a failed removal. Before a
// transaction of the archive database deletes rows, their recordings are written here and on
// disk (fsync); once their files are handled, the entries go. What a crash leaves is finished
// at the next cycle (FileDeleter::finishJournal).
//
// The journal is a small SQLite file of ours, journal.db in the state folder (statefolder.h),
// on a connection of its own (never the archive's), in rollback-journal mode (PERSIST, not WAL)
// with synchronous=FULL. It carries its identity (journalidentity.h): only a journal of this
// installation, in this format, is used. A new one is made whole beside its place
// (journal.db.new: marker, installation, empty table, synced) and renamed into it, so that a
// journal.db is never half made. One that exists and is not ours (empty, without the marker,
// another format, another installation) or cannot be opened or read, or whose content is
// damaged, is renamed aside ("journal.db.broken-<yyyyMMdd-HHmmss-zzz>") with one ERROR line
// saying that pending deletions may have been lost and that `tidewellctl audit` finds their
// files, and a new one is started; none of its entries is ever replayed. A new one that cannot
// be made (a full disk) leaves nothing behind, without a line: the deleter's fallback says once
// per cycle that the journal cannot be used. Main thread only.
#pragma once

class QSqlQuery;

#include "archive_db/openedfile.h"
#include "cleaner/journalidentity.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QVector>

struct JournalEntry
{
    qint64 id = 0;      // VideoEvents.ID of the recording
    QString file;       // local path of its file, below dayFolder
    QString dayFolder;  // real local path of its day folder, as checked before its row went
    QString pathText;   // the Windows path text of the file, for the log
    bool pending = false;  // its row went, its file could not be removed yet
};

class DeletionJournal
{
public:
    // Opens the journal file `localFile` of the installation `identity`, or creates it (and its
    // folder) when there is none; sets aside one that is not `identity`'s, as said above.
    DeletionJournal(const QString& localFile, const JournalIdentity& identity);
    ~DeletionJournal();

    DeletionJournal(const DeletionJournal&) = delete;
    DeletionJournal& operator=(const DeletionJournal&) = delete;

    QString fileName() const { return m_file; }
    // False when no journal could be opened, not even a new one (errorString says why).
    bool isOpen() const { return m_open; }
    QString errorString() const { return m_error; }

    // Whether the file at fileName() is still the one this journal has open (removed, or
    // another put in its place, while the service ran: openedfile.h).
    OpenedFile::State fileState();

    // Adds (or replaces) the entries; true once they are on disk. A failure leaves the journal
    // as it was and errorString tells why.
    bool write(const QVector<JournalEntry>& entries);
    // Marks the entries of `ids` pending.
    bool markPending(const QVector<qint64>& ids);
    // Removes the entries of `ids`. `durable` false skips the flush: an entry that a crash
    // brings back is finished again harmlessly (its row and file are gone already).
    bool remove(const QVector<qint64>& ids, bool durable = true);
    // Every entry, by ID; `ok` false when they could not be read.
    QVector<JournalEntry> entries(bool* ok = nullptr);

    // Closes the journal at a clean stop. It leaves the rollback journal that PERSIST mode
    // keeps beside the file between transactions behind no more: its mode goes back to DELETE
    // first, which removes it. What is pending stays in journal.db for the next start.
    void close();

private:
    // `file` on the connection; `create` lets SQLite make it, else it must exist.
    bool openFile(const QString& file, bool create);
    bool openExisting();
    bool create();
    bool setUp();
    // Renames the file aside with its ERROR line; false when it could not be moved.
    bool setAside(const QString& reason);
    bool run(const QString& statement, const QVariantList& values = {});
    bool writeIds(const QString& statement, const QVector<qint64>& ids, bool durable = true);
    // Ends the open transaction after `query`'s statements: COMMIT when they all ran (`ok`),
    // else ROLLBACK keeping the first error. True when committed.
    bool endTransaction(QSqlQuery& query, bool ok);

    QString m_file;
    JournalIdentity m_identity;
    QString m_connection;
    OpenedFile m_opened;
    QSqlDatabase m_db;
    bool m_open = false;
    QString m_error;
};
