// scanFileNames against the SQL module's own reading of the same rows: every row in rowid
// order (negative and 64-bit rowids too), each name exactly as a query reads it, whatever its
// storage class and bytes, across many pages; no read held between pages; failures reported.
#include "archive_db/filenamescan.h"
#include "sqlfixture.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

#include <limits>

namespace {

// One call of the row callback as it arrived; the name is copied out of the QStringView with
// toString() so it can still be compared after scanFileNames returns.
struct ScannedRow
{
    qint64 rowid = 0;
    FileNameKind kind = FileNameKind::Null;
    QString name;
};

// Turns a kind into text so that a failing QCOMPARE prints readable values rather than enum
// numbers; "?" covers any value outside the three enumerators.
const char* kindName(FileNameKind kind)
{
    switch (kind) {
    case FileNameKind::Null:
        return "null";
    case FileNameKind::Text:
        return "text";
    case FileNameKind::Other:
        return "other";
    }
    return "?";
}

}  // namespace

// Every test function writes to the same file in a fresh temporary directory; init deletes that
// file, and cleanup removes every connection so the next function can reuse the names "scan" and
// "writer".
class tst_FileNameScan : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void asTheSqlModuleReadsThem_data();
    void asTheSqlModuleReadsThem();
    void noReadHeldBetweenPages();
    void failures();

private:
    // Adds a QSQLITE connection to m_file under the given name. The result of db.open() is not
    // checked here, so callers must check isOpen themselves.
    QSqlDatabase open(const QString& name, const QString& options = QString());

    QTemporaryDir m_dir;
    QString m_file;
};

void tst_FileNameScan::init()
{
    QVERIFY(m_dir.isValid());
    m_file = m_dir.filePath(QStringLiteral("VideoArchive.db"));
    // The path is shared by all test functions, so a file left behind by an earlier one is removed
    // and each test builds its own tables.
    QFile::remove(m_file);
}

void tst_FileNameScan::cleanup()
{
    // database(name, false) returns the connection without opening it, so a connection that was
    // never opened is removed without first being opened.
    for (const QString& name : QSqlDatabase::connectionNames()) {
        QSqlDatabase::database(name, false).close();
        QSqlDatabase::removeDatabase(name);
    }
}

QSqlDatabase tst_FileNameScan::open(const QString& name, const QString& options)
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
    db.setDatabaseName(m_file);
    db.setConnectOptions(options);
    db.open();
    return db;
}

void tst_FileNameScan::asTheSqlModuleReadsThem_data()
{
    QTest::addColumn<QString>("schema");
    QTest::addColumn<int>("pageRows");
    // The third statement of archiveSchema is taken as the recorder's VideoEvents table and is
    // executed on its own.
    const QString recorder = sqlfixture::archiveSchema().at(2);
    // Without a type, numbers stay numbers; with the recorder's TEXT they are stored as text.
    const QString untyped = QStringLiteral("CREATE TABLE VideoEvents (ID, FileName)");
    // There are 16 rows in each case. Pages of 3 give 6 pages, the last with one row. 2000 gives a
    // single page. Pages of 2 give 8 full pages.
    QTest::newRow("recorder's schema, pages of 3") << recorder << 3;
    QTest::newRow("recorder's schema, one page") << recorder << 2000;
    QTest::newRow("columns without a type, pages of 2") << untyped << 2;
}

void tst_FileNameScan::asTheSqlModuleReadsThem()
{
    QFETCH(QString, schema);
    QFETCH(int, pageRows);
    QStringList statements{schema};
    // The values include names in several scripts, an embedded NUL, text holding bytes that are
    // not valid UTF-8, blobs (one empty), an integer and a real. Each one is checked against the
    // storage class that typeof reports.
    const QStringList values{
        "'neg.mp4'", "'a.mp4'", "NULL", "''", "'Кам 1.mp4'", "'𝄞 clef.mp4'",
        "'nul' || char(0) || 'after'", "CAST(x'ff41fe' AS TEXT)", "x'612e6d7034'", "x''", "42",
        "1.5", "'r1.mp4'", "'r2.mp4'", "'r3.mp4'", "'big.mp4'",
    };
    // The lowest and the highest rowid there is are read too.
    const QVector<qint64> rowids{std::numeric_limits<qint64>::min(), 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                 10, 11, 12, 13, 14, std::numeric_limits<qint64>::max()};
    // Values and rowids are paired by index. The ID is i+1, so every row can be told apart even
    // when its name is NULL or empty.
    for (int i = 0; i < values.size(); ++i) {
        statements << QStringLiteral("INSERT INTO VideoEvents (rowid, ID, FileName) VALUES (%1, %2, %3)")
                          .arg(rowids.at(i))
                          .arg(i + 1)
                          .arg(values.at(i));
    }
    const QString failure = sqlfixture::run(m_file, statements);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QSqlDatabase db = open(QStringLiteral("scan"));
    QVERIFY(db.isOpen());
    QVector<ScannedRow> scanned;
    int pages = 0;
    // The first callback receives each row. The second runs once per page and is counted to check
    // how many pages there were.
    const bool ok = scanFileNames(
        db, pageRows,
        [&](qint64 rowid, FileNameKind kind, QStringView name) {
            scanned.append({rowid, kind, name.toString()});
        },
        [&] { ++pages; });
    QVERIFY(ok);
    // No page after the one that reached the highest rowid there is.
    QCOMPARE(pages, (int(values.size()) + pageRows - 1) / pageRows);

    // The reference reads the same rows through the same connection, with typeof giving each
    // value's storage class.
    QSqlQuery query(db);
    QVERIFY(query.exec(QStringLiteral(
        "SELECT rowid, FileName, typeof(FileName) FROM VideoEvents ORDER BY rowid")));
    int i = 0;
    for (; query.next(); ++i) {
        QVERIFY2(i < scanned.size(), "a row was not scanned");
        const ScannedRow& row = scanned.at(i);
        const QVariant name = query.value(1);
        const QString storage = query.value(2).toString();
        QCOMPARE(row.rowid, query.value(0).toLongLong());
        // "null" maps to Null and "text" to Text; integer, real and blob all map to Other.
        const FileNameKind expected = storage == QLatin1String("null")   ? FileNameKind::Null
                                      : storage == QLatin1String("text") ? FileNameKind::Text
                                                                         : FileNameKind::Other;
        QCOMPARE(kindName(row.kind), kindName(expected));
        // For text, the scanned name must equal what QSqlQuery returns and must hash the same, so
        // a QStringView of it finds QString keys in a hash.
        if (expected == FileNameKind::Text) {
            QCOMPARE(name.userType(), int(QMetaType::QString));
            QCOMPARE(row.name, name.toString());
            QCOMPARE(qHash(QStringView(row.name)), qHash(name.toString()));
        } else {
            // Names that are not text reach the callback empty, whatever their value.
            QVERIFY(row.name.isEmpty());
        }
    }
    // Both counts are checked: the first catches a row that was not scanned, the second a row
    // scanned too many times.
    QCOMPARE(i, int(values.size()));
    QCOMPARE(scanned.size(), values.size());
}

// Between pages another connection commits without waiting a moment, and the rows it adds
// above the last one read come in the later pages.
void tst_FileNameScan::noReadHeldBetweenPages()
{
    // Ten rows, r1.mp4 to r10.mp4, with rowids 1 to 10.
    QStringList statements{sqlfixture::archiveSchema().at(2)};
    for (int i = 1; i <= 10; ++i) {
        statements << QStringLiteral("INSERT INTO VideoEvents (ID, FileName) VALUES (%1, 'r%1.mp4')").arg(i);
    }
    const QString failure = sqlfixture::run(m_file, statements);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    QSqlDatabase db = open(QStringLiteral("scan"));
    // With a busy timeout of 0, BEGIN IMMEDIATE fails at once if the scanning connection still
    // holds a read, instead of waiting for it.
    QSqlDatabase writer = open(QStringLiteral("writer"), QStringLiteral("QSQLITE_BUSY_TIMEOUT=0"));
    QVERIFY(db.isOpen() && writer.isOpen());
    QStringList names;
    QStringList commitFailures;
    int pages = 0;
    const bool ok = scanFileNames(
        db, 4,
        [&](qint64, FileNameKind, QStringView name) { names.append(name.toString()); },
        [&] {
            // After page n the writer adds added(100+n).mp4 above every rowid the scan has read so
            // far.
            ++pages;
            QSqlQuery query(writer);
            if (!query.exec(QStringLiteral("BEGIN IMMEDIATE")) ||
                !query.exec(QStringLiteral("INSERT INTO VideoEvents (ID, FileName) VALUES (%1, 'added%1.mp4')")
                                .arg(100 + pages)) ||
                !query.exec(QStringLiteral("COMMIT"))) {
                commitFailures << query.lastError().text();
                // ROLLBACK after a failure keeps the writer from leaving a transaction open, which
                // would lock the file for the checks that follow.
                query.exec(QStringLiteral("ROLLBACK"));
            }
        });
    QVERIFY(ok);
    QCOMPARE(commitFailures, QStringList());
    // Pages of 4 over 10 rows and one more after every page: the fourth page is the last.
    QCOMPARE(pages, 4);
    // Trace: page 1 reads rows 1–4 and adds 101; page 2 reads 5–8 and adds 102; page 3 reads 9,
    // 10, 101 and 102 and adds 103; page 4 reads only 103 and adds 104. That short page ends the
    // scan, so added104 is never read.
    QCOMPARE(names.size(), 10 + 3);
    QCOMPARE(names.mid(10), (QStringList{"added101.mp4", "added102.mp4", "added103.mp4"}));
}

// Three ways to fail: a connection that was never opened, a file without VideoEvents, and a
// VideoEvents table with no rowid. The row callback must not run in any of them.
void tst_FileNameScan::failures()
{
    int rows = 0;
    const auto count = [&](qint64, FileNameKind, QStringView) { ++rows; };

    QSqlDatabase closed = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("closed"));
    closed.setDatabaseName(m_file);
    QVERIFY(!scanFileNames(closed, 10, count));

    // The file now exists and holds a table, but not VideoEvents.
    const QString failure = sqlfixture::run(m_file, {QStringLiteral("CREATE TABLE Other (x)")});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    QSqlDatabase noTable = open(QStringLiteral("noTable"));
    QVERIFY(noTable.isOpen());
    QVERIFY(!scanFileNames(noTable, 10, count));

    // A table without a rowid has none to page by.
    const QString withoutRowid = sqlfixture::run(
        m_file, {QStringLiteral("CREATE TABLE VideoEvents (ID INTEGER PRIMARY KEY, FileName TEXT) "
                                "WITHOUT ROWID"),
                 QStringLiteral("INSERT INTO VideoEvents VALUES (1, 'a.mp4')")});
    QVERIFY2(withoutRowid.isEmpty(), qPrintable(withoutRowid));
    // A new connection is opened after the WITHOUT ROWID table was created, so it sees that
    // schema.
    QSqlDatabase again = open(QStringLiteral("again"));
    QVERIFY(!scanFileNames(again, 10, count));
    QCOMPARE(rows, 0);
}

QTEST_GUILESS_MAIN(tst_FileNameScan)
#include "tst_filenamescan.moc"
