#include "cleaner/deletionjournal.h"

#include "zv_util/log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>

namespace {

const char kDriver[] = "QSQLITE";
const char kConnectionPrefix[] = "tidewell-journal-";
const QString kSchema = QStringLiteral(
    "CREATE TABLE IF NOT EXISTS Entries (ID INTEGER PRIMARY KEY, File TEXT NOT NULL, "
    "DayFolder TEXT NOT NULL, PathText TEXT NOT NULL, Pending INTEGER NOT NULL DEFAULT 0)");
const QString kSelect =
    QStringLiteral("SELECT ID, File, DayFolder, PathText, Pending FROM Entries ORDER BY ID");

QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

}  // namespace

DeletionJournal::DeletionJournal(const QString& localFile)
    : m_file(localFile),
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
    const bool existed = QFileInfo::exists(m_file);
    if (openFile() && setUp()) {
        m_open = true;
        return;
    }
    if (!existed) {
        // A new file that could not be set up (a full disk) holds nothing: it goes, with the
        // rollback journal its opening made, and the next cycle tries again. Set aside, it would
        // leave an empty file and an ERROR line behind at every cycle's try.
        m_db.close();
        QFile::remove(m_file);
        QFile::remove(m_file + QStringLiteral("-journal"));
        return;
    }
    setAside(m_error);
    if (openFile() && setUp()) {
        m_open = true;
    }
}

DeletionJournal::~DeletionJournal()
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
}

void DeletionJournal::close()
{
    if (m_open) {
        run(QStringLiteral("PRAGMA journal_mode=DELETE"));
    }
    m_db.close();
    m_open = false;
}

bool DeletionJournal::openFile()
{
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(m_connection);
    m_db = QSqlDatabase::addDatabase(QLatin1String(kDriver), m_connection);
    m_db.setDatabaseName(m_file);
    if (!m_db.open()) {
        m_error = m_db.lastError().text();
        return false;
    }
    return true;
}

// The settings that make an entry durable before it is used, the table, and a check that what
// is there reads as a journal.
bool DeletionJournal::setUp()
{
    if (!run(QStringLiteral("PRAGMA journal_mode=PERSIST")) ||
        !run(QStringLiteral("PRAGMA synchronous=FULL")) || !run(kSchema)) {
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

void DeletionJournal::setAside(const QString& reason)
{
    m_db.close();
    const QString aside =
        m_file + QStringLiteral(".broken-") +
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz"));
    const bool moved = QFile::rename(m_file, aside);
    if (moved) {
        // Its rollback journal belongs to it, not to the new file.
        QFile::rename(m_file + QStringLiteral("-journal"), aside + QStringLiteral("-journal"));
        zv_util::logError("The deletion journal %s cannot be used (%s), it is set aside as %s and "
                          "a new one is started",
                          local(m_file).constData(), local(reason).constData(),
                          local(aside).constData());
    } else {
        zv_util::logError("The deletion journal %s cannot be used (%s) nor set aside",
                          local(m_file).constData(), local(reason).constData());
    }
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
