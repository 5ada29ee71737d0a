// The newest recording's start time, the archive's own clock: the same answer through the
// recorder's StartTime index and through windows of rows without it, across several windows and
// with the newest row anywhere in the table; start times that are not numbers, or later than
// the limit, are no answer; and reading stops early once the caller knows enough.
#include "archive_db/newestrecording.h"

#include "sqlfixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cmath>
#include <limits>

namespace {

const QString kEvents = QStringLiteral(
    "CREATE TABLE VideoEvents (ID INTEGER, StartTime REAL, EndTime REAL, FileName TEXT, "
    "FileSize INTEGER, GIndex INTEGER, PathID INTEGER, ProtectedRec INTEGER)");
// 45,000 rows, three windows and more: start times fall with the rowid, so the newest row is
// the first one and the highest rowids hold the oldest.
const QString kManyRows = QStringLiteral(
    "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 45000) "
    "INSERT INTO VideoEvents (ID, StartTime) SELECT x, 46000 - x / 1000.0 FROM n");
constexpr double kExact = std::numeric_limits<double>::infinity();

}  // namespace

class tst_NewestRecording : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void newest_data();
    void newest();
    void stopsOnceEnough();
};

void tst_NewestRecording::cleanup()
{
    QSqlDatabase::database(QLatin1String(QSqlDatabase::defaultConnection), false).close();
}

void tst_NewestRecording::newest_data()
{
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<double>("notAfter");
    QTest::addColumn<bool>("found");
    QTest::addColumn<double>("newest");

    const QString index = QStringLiteral("CREATE INDEX ByStart ON VideoEvents (StartTime)");
    const QString hostile = QStringLiteral(
        "INSERT INTO VideoEvents (ID, StartTime) VALUES (1, 45000.25), (2, 'next year'), "
        "(3, NULL), (4, X'00'), (5, 47000), (6, 44000), (7, CAST('45999' AS BLOB))");
    QTest::newRow("no rows") << QStringList{kEvents} << 46000.0 << false << 0.0;
    QTest::newRow("no rows, indexed") << QStringList{kEvents, index} << 46000.0 << false << 0.0;
    QTest::newRow("texts, blobs, nulls and later rows are no answer")
        << QStringList{kEvents, hostile} << 46000.0 << true << 45000.25;
    QTest::newRow("the same through the index")
        << QStringList{kEvents, index, hostile} << 46000.0 << true << 45000.25;
    QTest::newRow("newest in the first of three windows")
        << QStringList{kEvents, kManyRows} << 46000.0 << true << 45999.999;
    QTest::newRow("the same through the index")
        << QStringList{kEvents, kManyRows, index} << 46000.0 << true << 45999.999;
    QTest::newRow("the limit leaves the newest out")
        << QStringList{kEvents, kManyRows} << 45999.5 << true << 45999.5;
    QTest::newRow("a (GIndex, StartTime) index does not answer it")
        << QStringList{kEvents, kManyRows,
                       QStringLiteral("CREATE INDEX ByCamera ON VideoEvents (GIndex, StartTime)")}
        << 46000.0 << true << 45999.999;
}

void tst_NewestRecording::newest()
{
    QFETCH(QStringList, statements);
    QFETCH(double, notAfter);
    QFETCH(bool, found);
    QFETCH(double, newest);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString file = dir.filePath(QStringLiteral("VideoArchive.db"));
    const QString failure = sqlfixture::run(file, statements);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    SQLiteClient db;
    QCOMPARE(db.connectToDb(file), 0);
    const NewestStart result = newestStartTime(db, notAfter, kExact);
    QVERIFY2(result.ok, qPrintable(result.error));
    QCOMPARE(result.found, found);
    if (found) {
        QVERIFY2(std::fabs(result.oleDate - newest) < 1e-9,
                 qPrintable(QString::number(result.oleDate, 'f', 6)));
    }
}

// Without an index the windows are read from the highest rowid down; the first window holding
// a start time at or after `enough` ends the reading, with an answer that is enough but not
// the newest (which lies in the last window).
void tst_NewestRecording::stopsOnceEnough()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString file = dir.filePath(QStringLiteral("VideoArchive.db"));
    const QString failure = sqlfixture::run(file, {kEvents, kManyRows});
    QVERIFY2(failure.isEmpty(), qPrintable(failure));

    SQLiteClient db;
    QCOMPARE(db.connectToDb(file), 0);
    const NewestStart early = newestStartTime(db, 46000.0, 45960.0);
    QVERIFY2(early.ok && early.found, qPrintable(early.error));
    QVERIFY2(early.oleDate >= 45960.0 && early.oleDate < 45999.0,
             qPrintable(QString::number(early.oleDate, 'f', 6)));

    const NewestStart missing = newestStartTime(db, 46000.0, 46500.0);
    QVERIFY(missing.ok && missing.found);
    QVERIFY(std::fabs(missing.oleDate - 45999.999) < 1e-9);

    QVERIFY(QFile::remove(file));
    QVERIFY(QFile(file).open(QIODevice::WriteOnly));  // an empty file: no table
    db.close();
    QCOMPARE(db.connectToDb(file), 0);
    const NewestStart broken = newestStartTime(db, 46000.0, kExact);
    QVERIFY(!broken.ok);
    QCOMPARE(broken.error, QStringLiteral("no such table: VideoEvents"));
}

QTEST_GUILESS_MAIN(tst_NewestRecording)
#include "tst_newestrecording.moc"
