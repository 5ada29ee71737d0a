// DeletionJournal: Tidewell's own record of the recordings whose rows are being deleted, so
// that a file whose row went is never left behind by a crash or a failed removal. Before a
// transaction of the archive database deletes rows, their recordings are written here and on
// disk (fsync); once their files are handled, the entries go. What a crash leaves is finished
// at the next cycle (FileDeleter::finishJournal).
//
// The journal is a small SQLite file of ours, journal.db in the state folder (statefolder.h),
// on a connection of its own (never the archive's), in rollback-journal mode (PERSIST, not WAL)
// with synchronous=FULL. A journal that cannot be opened or read, or whose content is damaged, is
// renamed aside ("journal.db.broken-<yyyyMMdd-HHmmss>") with an ERROR line and a new one
// started; a new one that cannot be set up (a full disk) is removed again, without a line: the
// deleter's fallback says once per cycle that the journal cannot be used. Main thread only.
#pragma once

class QSqlQuery;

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
    // Opens (or creates, with its folder) the journal file `localFile`.
    explicit DeletionJournal(const QString& localFile);
    ~DeletionJournal();

    DeletionJournal(const DeletionJournal&) = delete;
    DeletionJournal& operator=(const DeletionJournal&) = delete;

    QString fileName() const { return m_file; }
    // False when no journal could be opened, not even a new one (errorString says why).
    bool isOpen() const { return m_open; }
    QString errorString() const { return m_error; }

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
    bool openFile();
    bool setUp();
    void setAside(const QString& reason);
    bool run(const QString& statement, const QVariantList& values = {});
    bool writeIds(const QString& statement, const QVector<qint64>& ids, bool durable = true);
    // Ends the open transaction after `query`'s statements: COMMIT when they all ran (`ok`),
    // else ROLLBACK keeping the first error. True when committed.
    bool endTransaction(QSqlQuery& query, bool ok);

    QString m_file;
    QString m_connection;
    QSqlDatabase m_db;
    bool m_open = false;
    QString m_error;
};
