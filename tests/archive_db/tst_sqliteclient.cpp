/*
 * Tests SQLiteClient against real database files in a fresh temporary folder, with its log
 * captured. The connection is shared by all clients, so init and cleanup close it through a
 * throwaway client, and each test reads it back through whoIsOpen, which reports the table who's
 * names, each database holding its own file name. Connecting compares paths as text and never
 * creates a file. execute and select are checked for their result, their log entries and, for
 * select, which rows end up appended.
 */
#include "archive_db/sqliteclient.h"

#include "sqlfixture.h"
#include "common/logcapture.h"

#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// QFETCH needs DataRows as a metatype to carry it in select_data's "appended" column.
Q_DECLARE_METATYPE(DataRows)

class tst_SQLiteClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void closedConnection();
    void connectionIsShared();
    void reconnect_data();
    void reconnect();
    void connectNeverCreates_data();
    void connectNeverCreates();
    void emptyPathOpensDefaultName();
    void execute_data();
    void execute();
    void select_data();
    void select();

private:
    // A database file in the test's folder holding the table who(name) with its own name.
    QString makeDb(const QString& name);
    // The names in table who, in table order, or the single marker "<not open>" when the select
    // fails, e.g. when no file is open.
    QStringList whoIsOpen(SQLiteClient& client);

    // Held by pointer so init can make a new folder and capture for each test and cleanup can drop
    // them in its own order.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LogCapture> m_log;
};

void tst_SQLiteClient::init()
{
    // Every test starts on a closed shared connection.
    SQLiteClient().close();
    // A new folder per test: files made by one test never answer another's whoIsOpen.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    m_log = std::make_unique<LogCapture>();
}

void tst_SQLiteClient::cleanup()
{
    m_log.reset();
    // The shared connection is closed before the folder goes, so no open connection is left on a
    // file being removed.
    SQLiteClient().close();
    m_dir.reset();
}

QString tst_SQLiteClient::makeDb(const QString& name)
{
    const QString file = m_dir->filePath(name);
    // Single quotes in the name are doubled so a name holding one stays one text value. A failed
    // fixture only warns; the test then fails where it reads the file.
    const QString failure = sqlfixture::run(
        file,
        {QStringLiteral("CREATE TABLE who (name TEXT)"),
         QStringLiteral("INSERT INTO who VALUES ('%1')").arg(QString(name).replace("'", "''"))});
    if (!failure.isEmpty()) {
        qWarning("fixture: %s", qPrintable(failure));
    }
    return file;
}

QStringList tst_SQLiteClient::whoIsOpen(SQLiteClient& client)
{
    DataRows rows;
    // Any result other than 0 counts as not open.
    if (client.select(QStringLiteral("SELECT name FROM who"), rows) != 0) {
        return {QStringLiteral("<not open>")};
    }
    QStringList names;
    for (const DataRow& row : rows) {
        names << row.value(QStringLiteral("name")).toString();
    }
    return names;
}

void tst_SQLiteClient::closedConnection()
{
    SQLiteClient client;
    DataRows rows{DataRow{{QStringLiteral("kept"), 1}}};
    const DataRows before = rows;

    QCOMPARE(client.execute(QStringLiteral("CREATE TABLE t (a)")), -1);
    QCOMPARE(client.execute(QStringLiteral("CREATE TABLE t (a)"), {}), -1);
    QCOMPARE(client.select(QStringLiteral("SELECT 1"), rows), -1);
    QCOMPARE(client.select(QStringLiteral("SELECT ?"), {1}, rows), -1);
    // A failing select leaves the caller's rows as they were, the "kept" row included.
    QCOMPARE(rows, before);
    QCOMPARE(client.close(), 0);
    QCOMPARE(m_log->entries(), QStringList());
}

void tst_SQLiteClient::connectionIsShared()
{
    const QString file = makeDb(QStringLiteral("shared.db"));
    auto first = std::make_unique<SQLiteClient>();
    QCOMPARE(first->connectToDb(file), 0);

    // A client constructed later, and one outliving the client that opened the file, both use
    // the open connection without opening anything themselves.
    SQLiteClient second;
    QCOMPARE(whoIsOpen(second), QStringList{"shared.db"});
    first.reset();
    QCOMPARE(whoIsOpen(second), QStringList{"shared.db"});
    // The filter keeps only open and close lines: exactly one open, by the first client, and no
    // close when that client is destroyed.
    QCOMPARE(m_log->messages().filter(QStringLiteral("database:")),
             QStringList{"Open database: " + file});
}

void tst_SQLiteClient::reconnect_data()
{
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<bool>("reopened");

    // Paths are compared as given, not as files: "//a.db" names the same file as "/a.db" yet still
    // closes and reopens.
    QTest::newRow("same path") << "/a.db"
                               << "/a.db" << false;
    QTest::newRow("letter case") << "/a.db"
                                 << "/A.db" << true;
    QTest::newRow("doubled separator") << "/a.db"
                                       << "//a.db" << true;
}

void tst_SQLiteClient::reconnect()
{
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(bool, reopened);
    makeDb(QStringLiteral("a.db"));
    makeDb(QStringLiteral("A.db"));
    first.prepend(m_dir->path());
    second.prepend(m_dir->path());

    SQLiteClient client;
    QCOMPARE(client.connectToDb(first), 0);
    // A temporary table lives exactly as long as the open database.
    QCOMPARE(client.execute(QStringLiteral("CREATE TEMP TABLE marker (x)")), 0);
    m_log->clear();

    QCOMPARE(client.connectToDb(second), 0);

    DataRows markers;
    QCOMPARE(client.select(QStringLiteral("SELECT name FROM sqlite_temp_master"), markers), 0);
    const QString expectedFile = QFileInfo(second).fileName();
    QCOMPARE(whoIsOpen(client), QStringList{expectedFile});
    if (reopened) {
        QCOMPARE(m_log->entries().filter(QStringLiteral("database:")),
                 QStringList({"|Close database: " + first, "|Open database: " + second}));
        QCOMPARE(markers.size(), 0);
    } else {
        QCOMPARE(m_log->entries().filter(QStringLiteral("database:")), QStringList());
        QCOMPARE(markers.size(), 1);
    }
}

void tst_SQLiteClient::connectNeverCreates_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("exists");

    QTest::newRow("missing") << "missing.db" << false;
    // Space, '?', '#', '%' and a non-ASCII letter, each kept as part of the file name both when
    // missing and when present.
    QTest::newRow("missing, URI characters") << "mi ss?#%25\u00fc.db" << false;
    QTest::newRow("present, URI characters") << "a b?c#d%41e\u00fc.db" << true;
}

void tst_SQLiteClient::connectNeverCreates()
{
    QFETCH(QString, name);
    QFETCH(bool, exists);
    if (exists) {
        makeDb(name);
    }
    const QString path = m_dir->filePath(name);
    // The folder's listing is taken before connecting and compared at the end, so a failed open
    // that left any file behind would show.
    const QStringList before =
        QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    m_log->clear();

    SQLiteClient client;
    const int result = client.connectToDb(path);

    const QStringList entries = m_log->entries();
    QVERIFY(!entries.isEmpty());
    QCOMPARE(entries.first(), "|Open database: " + path);
    if (exists) {
        QCOMPARE(result, 0);
        QCOMPARE(entries.size(), 1);
        QCOMPARE(whoIsOpen(client), QStringList{name});
    } else {
        QVERIFY2(result != 0, "a failed open must report an error number");
        QCOMPARE(entries.size(), 2);
        const QString prefix = QStringLiteral("ERROR|SQLiteClient connectToDb ");
        QVERIFY2(entries.at(1).startsWith(prefix) && entries.at(1).size() > prefix.size(),
                 qPrintable(entries.at(1)));
        // The line names the file, as given and where it was looked for (here the same).
        QVERIFY2(entries.at(1).endsWith(": " + path + " (" + path + ")"), qPrintable(entries.at(1)));
        QVERIFY(!QFileInfo::exists(path));
        // After a failed open the connection counts as closed: execute returns -1.
        QCOMPARE(client.execute(QStringLiteral("CREATE TABLE t (a)")), -1);
    }
    QCOMPARE(QDir(m_dir->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

void tst_SQLiteClient::emptyPathOpensDefaultName()
{
    makeDb(QStringLiteral("VideoArchive.db"));
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(m_dir->path()));
    // The guard restores the working directory however the test ends, a failed QCOMPARE included.
    const auto restore = qScopeGuard([&] { QDir::setCurrent(previous); });
    m_log->clear();

    SQLiteClient client;
    QCOMPARE(client.connectToDb(QString()), 0);
    // The second empty path names the same default file and opens nothing again: the log keeps a
    // single open line.
    QCOMPARE(client.connectToDb(QString()), 0);
    QCOMPARE(m_log->entries(), QStringList{"|Open database: VideoArchive.db"});
    QCOMPARE(whoIsOpen(client), QStringList{"VideoArchive.db"});
}

void tst_SQLiteClient::execute_data()
{
    QTest::addColumn<QString>("statement");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("errorEntry");
    QTest::addColumn<QStringList>("who");

    // Bound as a value it is stored as written and table who survives; spliced into the text it
    // would end the statement.
    const QString hostile = QStringLiteral("x'); DROP TABLE who; --");
    QTest::newRow("runs") << "INSERT INTO who VALUES ('second')" << QVariantList() << 0 << QString()
                          << QStringList{"base.db", "second"};
    QTest::newRow("bound value") << "INSERT INTO who VALUES (?)" << QVariantList{hostile} << 0
                                 << QString() << QStringList{"base.db", hostile};
    QTest::newRow("rejected") << "INSERT INTO nosuch VALUES (1)" << QVariantList() << -1
                              << "ERROR|SQLiteClient execute last error no such table: nosuch"
                              << QStringList{"base.db"};
    // Two values bound to a one-column table: rejected, and only the error prefix is checked since
    // its text follows the driver.
    QTest::newRow("rejected, bound")
        << "INSERT INTO who VALUES (?, ?)" << QVariantList{1, 2} << -1
        << "ERROR|SQLiteClient execute last error " << QStringList{"base.db"};
    // An empty statement returns -1 and logs an error line.
    QTest::newRow("empty text") << "" << QVariantList() << -1
                                << "ERROR|SQLiteClient execute last error "
                                << QStringList{"base.db"};
}

void tst_SQLiteClient::execute()
{
    QFETCH(QString, statement);
    QFETCH(QVariantList, values);
    QFETCH(int, result);
    QFETCH(QString, errorEntry);
    QFETCH(QStringList, who);
    const QString file = makeDb(QStringLiteral("base.db"));
    SQLiteClient client;
    QCOMPARE(client.connectToDb(file), 0);
    m_log->clear();

    QCOMPARE(client.execute(statement, values), result);

    const QStringList entries = m_log->entries();
    QCOMPARE(entries.value(0), "DEBUG|SQLiteClient::execute " + statement);
    if (errorEntry.isEmpty()) {
        QCOMPARE(entries.size(), 1);
    } else {
        QCOMPARE(entries.size(), 2);
        QVERIFY2(entries.at(1).startsWith(errorEntry), qPrintable(entries.at(1)));
    }
    // The file is read through sqlfixture, not the client, so the rows are those on disk.
    QCOMPARE(sqlfixture::column(file, QStringLiteral("SELECT name FROM who ORDER BY rowid")), who);
}

void tst_SQLiteClient::select_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<DataRows>("appended");
    QTest::addColumn<QString>("errorEntry");

    // Values are made qlonglong, the type that integer columns are compared as here.
    auto row = [](const QString& name, qlonglong value) {
        return DataRow{{name, QVariant(value)}};
    };
    QTest::newRow("rows in order") << "SELECT n FROM nums ORDER BY n DESC"
                                   << DataRows{row("n", 3), row("n", 2), row("n", 1)} << QString();
    // Both columns are named n; the row keeps one entry, the later value 2 * 10 = 20.
    QTest::newRow("same-name columns, later wins")
        << "SELECT n, n * 10 AS n FROM nums WHERE n = 2" << DataRows{row("n", 20)} << QString();
    QTest::newRow("no rows") << "SELECT n FROM nums WHERE n > 3" << DataRows() << QString();
    QTest::newRow("rejected") << "SELECT * FROM nosuch" << DataRows()
                              << "ERROR|SQLiteClient select last error no such table: nosuch";
    // The first row arrives before the second fails: the result must not pass for one row.
    QTest::newRow("fails after the first row")
        << "SELECT CASE WHEN n = 2 THEN abs(-9223372036854775808) ELSE n END AS n FROM nums"
        << DataRows() << "ERROR|SQLiteClient select last error integer overflow";
    // The driver rejects an empty text without an error text: nothing to log.
    QTest::newRow("empty text") << "" << DataRows() << QString();
}

void tst_SQLiteClient::select()
{
    QFETCH(QString, query);
    QFETCH(DataRows, appended);
    QFETCH(QString, errorEntry);
    const QString file = m_dir->filePath(QStringLiteral("nums.db"));
    QCOMPARE(sqlfixture::run(
                 file, {"CREATE TABLE nums (n INTEGER)", "INSERT INTO nums VALUES (1), (2), (3)"}),
             QString());
    SQLiteClient client;
    QCOMPARE(client.connectToDb(file), 0);
    m_log->clear();

    const DataRow earlier{{QStringLiteral("earlier"), QVariant(qlonglong(7))}};
    DataRows rows{earlier};
    // select returns 0 in every row here, rejected queries included; failure shows only in the log
    // and in no rows being appended.
    QCOMPARE(client.select(query, rows), 0);

    // Rows are appended after those the caller passed in, which stay first and unchanged.
    QCOMPARE(rows, DataRows{earlier} + appended);
    const QStringList entries = m_log->entries();
    QCOMPARE(entries.value(0), "DEBUG|SQLiteClient::select " + query);
    if (errorEntry.isEmpty()) {
        QCOMPARE(entries.size(), 1);
    } else {
        QCOMPARE(entries.size(), 2);
        QVERIFY2(entries.at(1).startsWith(errorEntry), qPrintable(entries.at(1)));
    }
}

QTEST_GUILESS_MAIN(tst_SQLiteClient)
#include "tst_sqliteclient.moc"
