// CameraCensus: per camera index, the recordings, their recorded bytes and the start of the
// oldest unprotected one, read in windows of rowids. Each table of rows is checked against one
// GROUP BY over the whole table on a connection of the test's own: windows of every width,
// rowids with gaps, below 1 and at the top of their range, values of every storage class.
#include "archive_db/cameracensus.h"
#include "archive_db/sqliteclient.h"

#include "archive_db/sqlfixture.h"

#include <QSqlDatabase>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// "gindex recordings bytes oldest" per camera index, as the whole-table statement gives them.
QStringList reference(const QString& file)
{
    return sqlfixture::column(
        file,
        QStringLiteral(
            "SELECT GIndex || ' ' || COUNT(*) || ' ' || CAST(TOTAL(CASE WHEN typeof(FileSize) IN "
            "('integer', 'real') AND FileSize > 0 THEN FileSize ELSE 0 END) AS INTEGER) || ' ' || "
            "IFNULL(MIN(CASE WHEN ProtectedRec IS NULL AND typeof(StartTime) IN ('integer', "
            "'real') THEN StartTime END), '-') FROM VideoEvents WHERE typeof(GIndex) = 'integer' "
            "GROUP BY GIndex ORDER BY GIndex"));
}

QString figuresText(qint64 gIndex, const CameraCensus::Figures& figures)
{
    return QStringLiteral("%1 %2 %3 %4")
        .arg(gIndex)
        .arg(figures.recordings)
        .arg(figures.bytes)
        .arg(figures.hasOldest ? QString::number(figures.oldest, 'g', 17) : QStringLiteral("-"));
}

}  // namespace

class tst_CameraCensus : public QObject
{
    Q_OBJECT

private slots:
    void matchesTheWholeTable_data();
    void matchesTheWholeTable();
    void failsWithoutTheTable();
};

void tst_CameraCensus::matchesTheWholeTable_data()
{
    QTest::addColumn<QStringList>("inserts");
    QTest::addColumn<qint64>("window");

    const QString row = QStringLiteral(
        "INSERT INTO VideoEvents (rowid, ID, StartTime, FileName, FileSize, GIndex, PathID, "
        "ProtectedRec) VALUES ");
    QStringList dense;
    for (int i = 1; i <= 97; ++i) {
        dense << row + QStringLiteral("(%1, %1, %2, 'f%1.mp4', %3, %4, 1, %5)")
                           .arg(i)
                           .arg(46000.0 + i * 0.37, 0, 'f', 6)
                           .arg(1000 + i)
                           .arg(i % 4)
                           .arg(i % 5 == 0 ? QStringLiteral("1") : QStringLiteral("NULL"));
    }
    QTest::newRow("one window") << dense << qint64(1000);
    QTest::newRow("windows of 7") << dense << qint64(7);
    QTest::newRow("windows of 1") << dense << qint64(1);

    // Rowids far apart, below 1 and at the top; the oldest unprotected start of camera 2 is in
    // the last window, a protected older one in the first.
    const QStringList sparse{
        row + "(-9223372036854775807, 1, 45000.5, 'a', 10, 2, 1, 1)",
        row + "(-5, 2, 45001.5, 'b', 20, 2, 1, NULL)",
        row + "(0, 3, 45002.5, 'c', 30, 3, 1, NULL)",
        row + "(4294967296, 4, 45003.5, 'd', 40, 3, 1, NULL)",
        row + "(9223372036854775806, 5, 45000.75, 'e', 50, 2, 1, NULL)",
        row + "(9223372036854775807, 6, 45009.5, 'f', 60, 3, 1, NULL)",
    };
    QTest::newRow("rowids far apart") << sparse << qint64(3);
    QTest::newRow("rowids far apart, one window") << sparse << qint64(10000);

    // Values the recorder should not write, each counted as SQL counts it: a text or NULL start
    // is no oldest, a text or negative size is 0 bytes, a text camera index is no camera's, a
    // protection mark of 0 or '' protects.
    QTest::newRow("odd values") << QStringList{
        row + "(1, 1, 'yesterday', 'a', 10, 1, 1, NULL)",
        row + "(2, 2, NULL, 'b', '20', 1, 1, NULL)",
        row + "(3, 3, 45100.25, 'c', -30, 1, 1, 0)",
        row + "(4, 4, 45200.25, 'd', 40, 1, 1, '')",
        row + "(5, 5, 45300, 'e', 2.5e9, 1, 1, NULL)",
        row + "(6, 6, 45000, 'f', 60, '1', 1, NULL)",
        row + "(7, 7, 45000, 'g', 70, 1.5, 1, NULL)",
        row + "(8, 8, 45000, 'h', 80, NULL, 1, NULL)",
    } << qint64(2);
    QTest::newRow("no rows") << QStringList() << qint64(5);
}

void tst_CameraCensus::matchesTheWholeTable()
{
    QFETCH(QStringList, inserts);
    QFETCH(qint64, window);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString file = dir.filePath(QStringLiteral("VideoArchive.db"));
    const QString failure = sqlfixture::run(file, sqlfixture::archiveSchema() + inserts);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    const QStringList expected = reference(file);
    QVERIFY(!expected.contains(QStringLiteral("<error>")));

    QStringList got;
    {
        SQLiteClient db;
        QCOMPARE(db.connectToDb(file), 0);
        CameraCensus census;
        QVERIFY(census.read(db, window));
        QVERIFY(census.isRead());
        for (const QString& line : expected) {
            const qint64 gIndex = line.section(QLatin1Char(' '), 0, 0).toLongLong();
            got << figuresText(gIndex, census.of(gIndex));
        }
        // A camera without recordings has none.
        QCOMPARE(figuresText(99, census.of(99)), QStringLiteral("99 0 0 -"));
        db.close();
    }
    // The reference prints the oldest start as SQLite's text of the number.
    QStringList want;
    for (const QString& line : expected) {
        QStringList parts = line.split(QLatin1Char(' '));
        if (parts.at(3) != QLatin1String("-")) {
            parts[3] = QString::number(parts.at(3).toDouble(), 'g', 17);
        }
        want << parts.join(QLatin1Char(' '));
    }
    QCOMPARE(got, want);
}

void tst_CameraCensus::failsWithoutTheTable()
{
    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString file = dir.filePath(QStringLiteral("VideoArchive.db"));
    QVERIFY(sqlfixture::run(file, {QStringLiteral("CREATE TABLE Cameras (GIndex INTEGER)")}).isEmpty());
    SQLiteClient db;
    QCOMPARE(db.connectToDb(file), 0);
    CameraCensus census;
    QVERIFY(!census.read(db));
    QVERIFY(!census.isRead());
    db.close();
}

QTEST_GUILESS_MAIN(tst_CameraCensus)
#include "tst_cameracensus.moc"
