#include "cleaner/deletionjournal.h"

#include "platform/fileops.h"
#include "zv_util/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>

namespace {

const char kDriver[] = "QSQLITE";
const char kConnectionPrefix[] = "tidewell-journal-";
const QString kSchema = QStringLiteral(
    "CREATE TABLE Entries (ID INTEGER PRIMARY KEY, File TEXT NOT NULL, "
    "DayFolder TEXT NOT NULL, PathText TEXT NOT NULL, Pending INTEGER NOT NULL DEFAULT 0)");
const QString kSelect =
    QStringLiteral("SELECT ID, File, DayFolder, PathText, Pending FROM Entries ORDER BY ID");
// SQLite's rollback journal beside a database file.
const QString kRollbackSuffix = QStringLiteral("-journal");

QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

// The URI that opens `file` as it is ("rw": a missing file fails) or creates it ("rwc").
QString uriFor(const QString& file, bool create)
{
    return QStringLiteral("file://") + QString::fromLatin1(QUrl::toPercentEncoding(file, "/")) +
           (create ? QStringLiteral("?mode=rwc") : QStringLiteral("?mode=rw"));
}

}  // namespace

DeletionJournal::DeletionJournal(const QString& localFile, const JournalIdentity& identity)
    : m_file(localFile),
      m_identity(identity),
      m_connection(QLatin1String(kConnectionPrefix) +
                   QString::number(reinterpret_cast<quintptr>(this), 16))
{
    if (m_file.isEmpty()) {
        m_error = QStringLiteral("the installation folder has no local form");
        return;
    }
    if (!QDir().mkpath(QFileInfo(m_file).path())) {
        m_error = QStringLiteral("its folder cannot be created");
        return;
    }
    if (!QFileInfo::exists(m_file)) {
        m_open = create();
        return;
    }
    if (openExisting()) {
        m_open = true;
        return;
    }
    // Its entries are never used: they may name another installation's files, or be damaged.
    if (setAside(m_error)) {
        m_open = create();
    }
}

DeletionJournal::~DeletionJournal()
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
}

OpenedFile::State DeletionJournal::fileState()
{
    return m_open ? m_opened.check(m_db) : OpenedFile::State::Unknown;
}

void DeletionJournal::close()
{
    if (m_open) {
        run(QStringLiteral("PRAGMA journal_mode=DELETE"));
    }
    m_db.close();
    m_open = false;
}

bool DeletionJournal::openFile(const QString& file, bool create)
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
    m_db = QSqlDatabase::addDatabase(QLatin1String(kDriver), m_connection);
    m_db.setDatabaseName(uriFor(file, create));
    m_db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_URI"));
    if (!m_db.open()) {
        m_error = m_db.lastError().text();
        return false;
    }
    return true;
}

// The journal at its place, if it is this installation's and reads as a journal.
bool DeletionJournal::openExisting()
{
    if (!openFile(m_file, false)) {
        return false;
    }
    QString error;
    const QString mismatch = m_identity.mismatch(m_db, &error);
    if (!mismatch.isEmpty()) {
        // The evidence for the line that sets it aside: how much it held, where that can be
        // read. Nothing of it is used.
        QSqlQuery count(m_db);
        m_error = mismatch;
        if (count.exec(QStringLiteral("SELECT count(*) FROM Entries")) && count.next()) {
            m_error += QStringLiteral("; it holds %1 recordings").arg(count.value(0).toLongLong());
        }
        return false;
    }
    if (!error.isEmpty()) {
        m_error = error;
        return false;
    }
    if (!setUp()) {
        return false;
    }
    m_opened = OpenedFile(m_db, m_file);
    return true;
}

// A new journal, made whole beside its place and renamed into it, then opened there. On a
// failure nothing of it is left.
bool DeletionJournal::create()
{
    const QString temporary = m_file + QStringLiteral(".new");
    const auto discard = [&] {
        m_db.close();
        QFile::remove(temporary);
        QFile::remove(temporary + kRollbackSuffix);
    };
    discard();  // what a crash during an earlier creation left
    bool made = openFile(temporary, true) && run(QStringLiteral("PRAGMA synchronous=FULL")) &&
                run(QStringLiteral("BEGIN IMMEDIATE"));
    if (made) {
        made = m_identity.stamp(m_db, &m_error) && run(kSchema) && run(QStringLiteral("COMMIT"));
        if (!made) {
            // The rollback's own result must not hide why the journal was not made.
            const QString error = m_error;
            run(QStringLiteral("ROLLBACK"));
            m_error = error;
        }
    }
    m_db.close();
    // A rollback journal left where no journal is belongs to no file of ours: SQLite would
    // play it back into the new one.
    QFile::remove(m_file + kRollbackSuffix);
    if (!made || !QFile::rename(temporary, m_file) ||
        !platform::syncFolder(QFileInfo(m_file).path())) {
        if (made) {
            m_error = QStringLiteral("the new journal could not be put in place");
        }
        discard();
        return false;
    }
    if (!openExisting()) {
        // A new journal that cannot be used (a full disk) holds nothing: it goes, and the next
        // cycle tries again. Set aside, it would leave a file and an ERROR line behind at every
        // cycle's try.
        m_db.close();
        QFile::remove(m_file);
        QFile::remove(m_file + kRollbackSuffix);
        return false;
    }
    return true;
}

// The settings that make an entry durable before it is used, and a check that what is there
// reads as a journal.
bool DeletionJournal::setUp()
{
    if (!run(QStringLiteral("PRAGMA journal_mode=PERSIST")) ||
        !run(QStringLiteral("PRAGMA synchronous=FULL"))) {
        return false;
    }
    QSqlQuery check(m_db);
    if (!check.exec(QStringLiteral("PRAGMA quick_check")) || !check.next()) {
        m_error = check.lastError().text();
        return false;
    }
    if (check.value(0).toString() != QLatin1String("ok")) {
        m_error = QStringLiteral("its content is damaged: ") + check.value(0).toString();
        return false;
    }
    check.finish();
    bool ok = false;
    entries(&ok);
    return ok;
}

bool DeletionJournal::setAside(const QString& reason)
{
    m_db.close();
    const QString aside =
        m_file + QStringLiteral(".broken-") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    if (!QFile::rename(m_file, aside)) {
        zv_util::logError("The deletion journal %s cannot be used (%s) nor set aside",
                          local(m_file).constData(), local(reason).constData());
        return false;
    }
    // Its rollback journal belongs to it, not to the new file.
    QFile::rename(m_file + kRollbackSuffix, aside + kRollbackSuffix);
    zv_util::logError("The deletion journal %s cannot be used (%s), it is set aside as %s and a "
                      "new one is started; pending deletions it held may have been lost, "
                      "`tidewellctl audit` finds their files",
                      local(m_file).constData(), local(reason).constData(),
                      local(aside).constData());
    return true;
}

bool DeletionJournal::run(const QString& statement, const QVariantList& values)
{
    QSqlQuery query(m_db);
    bool ok;
    if (values.isEmpty()) {
        ok = query.exec(statement);
    } else {
        ok = query.prepare(statement);
        for (const QVariant& value : values) {
            query.addBindValue(value);
        }
        ok = ok && query.exec();
    }
    if (!ok) {
        m_error = query.lastError().text();
    }
    return ok;
}

bool DeletionJournal::endTransaction(QSqlQuery& query, bool ok)
{
    if (!ok) {
        m_error = query.lastError().text();
    }
    query.finish();
    if (ok && run(QStringLiteral("COMMIT"))) {
        return true;
    }
    // The rollback's own result must not hide why the transaction failed.
    const QString error = m_error;
    run(QStringLiteral("ROLLBACK"));
    m_error = error;
    return false;
}

bool DeletionJournal::write(const QVector<JournalEntry>& entries)
{
    if (!m_open) {
        return false;
    }
    if (!run(QStringLiteral("BEGIN IMMEDIATE"))) {
        return false;
    }
    QSqlQuery insert(m_db);
    bool ok = insert.prepare(QStringLiteral(
        "INSERT OR REPLACE INTO Entries (ID, File, DayFolder, PathText, Pending) "
        "VALUES (?, ?, ?, ?, ?)"));
    for (int i = 0; ok && i < entries.size(); ++i) {
        const JournalEntry& entry = entries.at(i);
        insert.addBindValue(entry.id);
        // A null text would bind as NULL.
        insert.addBindValue(QString(entry.file + QLatin1String("")));
        insert.addBindValue(QString(entry.dayFolder + QLatin1String("")));
        insert.addBindValue(QString(entry.pathText + QLatin1String("")));
        insert.addBindValue(entry.pending ? 1 : 0);
        ok = insert.exec();
    }
    return endTransaction(insert, ok);
}

bool DeletionJournal::writeIds(const QString& statement, const QVector<qint64>& ids,
                               bool durable)
{
    if (!m_open) {
        return false;
    }
    if (ids.isEmpty()) {
        return true;
    }
    if (!durable && !run(QStringLiteral("PRAGMA synchronous=OFF"))) {
        return false;
    }
    struct Restore
    {
        DeletionJournal* journal;
        bool active;
        ~Restore()
        {
            if (active) {
                journal->run(QStringLiteral("PRAGMA synchronous=FULL"));
            }
        }
    } restore{this, !durable};
    if (!run(QStringLiteral("BEGIN IMMEDIATE"))) {
        return false;
    }
    QSqlQuery query(m_db);
    bool ok = query.prepare(statement);
    for (int i = 0; ok && i < ids.size(); ++i) {
        query.addBindValue(ids.at(i));
        ok = query.exec();
    }
    return endTransaction(query, ok);
}

bool DeletionJournal::markPending(const QVector<qint64>& ids)
{
    return writeIds(QStringLiteral("UPDATE Entries SET Pending=1 WHERE ID=?"), ids);
}

bool DeletionJournal::remove(const QVector<qint64>& ids, bool durable)
{
    return writeIds(QStringLiteral("DELETE FROM Entries WHERE ID=?"), ids, durable);
}

QVector<JournalEntry> DeletionJournal::entries(bool* ok)
{
    QVector<JournalEntry> out;
    QSqlQuery query(m_db);
    query.setForwardOnly(true);
    bool fine = m_db.isOpen() && query.exec(kSelect);
    while (fine && query.next()) {
        JournalEntry entry;
        entry.id = query.value(0).toLongLong();
        entry.file = query.value(1).toString();
        entry.dayFolder = query.value(2).toString();
        entry.pathText = query.value(3).toString();
        entry.pending = query.value(4).toLongLong() != 0;
        out.append(entry);
    }
    if (fine && query.lastError().isValid()) {
        fine = false;
    }
    if (!fine) {
        m_error = query.lastError().text();
        out.clear();
    }
    if (ok != nullptr) {
        *ok = fine;
    }
    return out;
}
