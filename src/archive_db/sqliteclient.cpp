#include "archive_db/sqliteclient.h"

#include "archive_db/lockwait.h"
#include "platform/drivemap.h"
#include "zv_util/log.h"

#include <QByteArray>
#include <QException>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QUrl>

namespace {

const char* const kDriver = "QSQLITE";
const char* const kDefaultFileName = "VideoArchive.db";
// SQLite opens read-write and creates a missing file unless the name is a URI that says
// otherwise: with "mode=rw" a missing file is an open error, so the service can never add a
// database to the recorder's folder (not even when the file vanishes between a check and the
// open).
const char* const kUriQuery = "?mode=rw";
// A reader that must never write (tidewellctl) opens the file read-only, so that no statement
// of any client can change the recorder's database.
const char* const kReadOnlyUriQuery = "?mode=ro";
bool g_readOnly = false;
// The busy timeout a reader that must never write waits for a writer's lock (tidewellctl).
constexpr int kReadOnlyTimeoutMs = 2000;
// What the shared connection opened.
OpenedFile g_openedFile;
const char* const kNameParameter = "&name=";

// The URI under which the connection opens `fileName`, a Windows path text: the file is its
// local form (platform/drivemap.h), and the text itself rides along as the parameter "name",
// which SQLite ignores. So "already open on that file" is decided on the text as the caller
// wrote it (letter case and doubled separators included, as on Windows), and the log names the
// database by that text. Everything but unreserved characters and '/' is percent-encoded ('?',
// '#', '&' and '%' would otherwise end or change the name). An absolute name gets an empty
// authority ("file://" + "/..."), so that a name beginning with "//" is not read as a host.
// A text without a local form gives an empty file part: connectToDb never opens that.
QString uriFor(const QString& fileName)
{
    const QString localName = platform::toLocalPath(fileName);
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(localName, "/"));
    return (localName.startsWith(QLatin1Char('/')) ? QStringLiteral("file://")
                                                   : QStringLiteral("file:")) +
           encoded + QLatin1String(g_readOnly ? kReadOnlyUriQuery : kUriQuery) +
           QLatin1String(kNameParameter) +
           QString::fromLatin1(QUrl::toPercentEncoding(fileName));
}

// The file name text back from the connection's database name (for the log lines).
QString fileNameOf(const QString& databaseName)
{
    const int at = databaseName.lastIndexOf(QLatin1String(kNameParameter));
    if (at < 0) {
        return databaseName;
    }
    return QUrl::fromPercentEncoding(
        databaseName.mid(at + int(qstrlen(kNameParameter))).toLatin1());
}

// The driver does not always raise the error type with its native code (a row fetch that
// fails leaves both readable only through the code), so the code decides.
bool isFailure(const QSqlError& error)
{
    return error.type() != QSqlError::NoError || !error.nativeErrorCode().isEmpty();
}

QByteArray local(const QString& text)
{
    return text.toLocal8Bit();
}

const char* describe(const QException& e)
{
    const char* what = e.what();
    return (what != nullptr && *what != '\0') ? what : "Unknown exception";
}

// Runs `text` on `query`: prepared with `values` bound when there are any, directly otherwise.
bool run(QSqlQuery& query, const QString& text, const QVariantList& values)
{
    if (values.isEmpty()) {
        return query.exec(text);
    }
    if (!query.prepare(text)) {
        return false;
    }
    for (const QVariant& value : values) {
        query.addBindValue(value);
    }
    return query.exec();
}

}  // namespace

SQLiteClient::SQLiteClient(QObject* parent) : QObject(parent)
{
    const QString name = QLatin1String(QSqlDatabase::defaultConnection);
    m_db = QSqlDatabase::contains(name) ? QSqlDatabase::database(name, false)
                                        : QSqlDatabase::addDatabase(QLatin1String(kDriver));
}

int SQLiteClient::connectToDb(const QString& path)
{
    const QString fileName = path.isEmpty() ? QLatin1String(kDefaultFileName) : path;
    const QString uri = uriFor(fileName);
    if (m_db.isOpen() && m_db.databaseName() == uri) {
        return 0;
    }

    static_cast<IDataClient*>(this)->close();
    m_db.setDatabaseName(uri);
    m_db.setConnectOptions(g_readOnly ? QStringLiteral("QSQLITE_OPEN_URI;QSQLITE_OPEN_READONLY")
                                      : QStringLiteral("QSQLITE_OPEN_URI"));
    zv_util::logInfo("Open database: %s", local(fileName).constData());
    if (platform::toLocalPath(fileName).isEmpty()) {
        // SQLite would open an empty file name as a fresh temporary database.
        m_lastError = QStringLiteral("The path has no local form");
        zv_util::logError("SQLiteClient connectToDb The path has no local form: %s",
                          local(fileName).constData());
        return -1;
    }
    if (m_db.open()) {
        lockwait::install(m_db, g_readOnly ? kReadOnlyTimeoutMs : lockwait::kDriverTimeoutMs);
        g_openedFile = OpenedFile(m_db, platform::toLocalPath(fileName));
        return 0;
    }

    const QSqlError error = m_db.lastError();
    noteFailure(error);
    // The file named twice: as the configuration gives it and where it was looked for.
    zv_util::logError("SQLiteClient connectToDb %s: %s (%s)", local(error.text()).constData(),
                      local(fileName).constData(),
                      local(platform::toLocalPath(fileName)).constData());
    bool ok = false;
    const int number = error.nativeErrorCode().toInt(&ok);
    return (ok && number != 0) ? number : -1;
}

QString sqlErrorReason(const QSqlError& error)
{
    return error.databaseText().isEmpty() ? error.text() : error.databaseText();
}

void SQLiteClient::noteFailure(const QSqlError& error)
{
    m_lastError = sqlErrorReason(error);
}

void SQLiteClient::setReadOnly(bool readOnly)
{
    g_readOnly = readOnly;
}

int SQLiteClient::close()
{
    if (!m_db.isOpen()) {
        return 0;
    }
    zv_util::logInfo("Close database: %s", local(fileNameOf(m_db.databaseName())).constData());
    m_db.close();
    return 0;
}

OpenedFile::State SQLiteClient::closeIfReplaced()
{
    const OpenedFile::State state = g_openedFile.check(m_db);
    if (state != OpenedFile::State::Replaced && state != OpenedFile::State::Gone) {
        return state;
    }
    const QByteArray name = local(fileNameOf(m_db.databaseName()));
    if (state == OpenedFile::State::Replaced) {
        zv_util::logInfo(
            "The archive database %s is no longer the file at its path (another file "
            "was put in its place), it is opened again",
            name.constData());
    } else {
        zv_util::logInfo(
            "The archive database %s is no longer at its path (removed or renamed "
            "away), its connection is closed",
            name.constData());
    }
    m_db.close();
    g_openedFile = OpenedFile();
    return state;
}

int SQLiteClient::execute(const QString& statement)
{
    return execute(statement, {});
}

int SQLiteClient::execute(const QString& statement, const QVariantList& values, int* rowsAffected)
{
    if (!m_db.isOpen()) {
        return -1;
    }
    zv_util::logMessage(4, "SQLiteClient::execute %s", local(statement).constData());
    try {
        QSqlQuery query(m_db);
        if (!run(query, statement, values) || isFailure(query.lastError())) {
            noteFailure(query.lastError());
            zv_util::logError("SQLiteClient execute last error %s",
                              local(query.lastError().text()).constData());
            return -1;
        }
        if (rowsAffected != nullptr) {
            *rowsAffected = query.numRowsAffected();
        }
        return 0;
    } catch (const QException& e) {
        zv_util::logError("SQLiteClient execute exception %s", describe(e));
        return -1;
    }
}

int SQLiteClient::select(const QString& query, DataRows& rows)
{
    return select(query, {}, rows);
}

int SQLiteClient::select(const QString& queryText, const QVariantList& values, DataRows& rows,
                         bool* ran)
{
    if (ran != nullptr) {
        *ran = false;
    }
    if (!m_db.isOpen()) {
        return -1;
    }
    zv_util::logMessage(4, "SQLiteClient::select %s", local(queryText).constData());
    try {
        QSqlQuery query(m_db);
        query.setForwardOnly(true);
        // Rows are collected apart and handed over only when the whole result was read: a
        // query that fails half-way must not pass for a shorter result.
        DataRows fetched;
        bool ok = run(query, queryText, values);
        if (ok) {
            while (query.next()) {
                const QSqlRecord record = query.record();
                DataRow row;
                for (int i = 0; i < record.count(); ++i) {
                    row.insert(record.fieldName(i), record.value(i));
                }
                fetched.append(row);
            }
            // next() answers false both at the end and on an error.
            ok = !isFailure(query.lastError());
        }
        if (ok) {
            rows += fetched;
            if (ran != nullptr) {
                *ran = true;
            }
        } else {
            noteFailure(query.lastError());
            const QString text = query.lastError().text();
            if (!text.isEmpty()) {
                zv_util::logError("SQLiteClient select last error %s", local(text).constData());
            }
        }
        return 0;
    } catch (const QException& e) {
        zv_util::logError("SQLiteClient select exception %s", describe(e));
        return -1;
    }
}
