// CameraCensus: per camera index, the recordings, their recorded bytes and the start of the
// oldest unprotected one, read in windows of rowids. Each table of rows is checked against the
// rows as the cycle reads them, on a connection of the test's own: the rows "GIndex = ?" finds
// for the camera's index, each size counted by recordedSize() as the cycle counts it. Windows of
// every width, rowids with gaps, below 1 and at the top of their range, values of every storage
// class, in the recorder's typed columns and in columns without a type.
#include "archive_db/cameracensus.h"
#include "archive_db/sqliteclient.h"
#include "archive_db/videoarchiveclient.h"

#include "archive_db/sqlfixture.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// "gindex recordings bytes oldest" of each camera index, as the cycle reads the camera's rows.
QStringList reference(const QString& file, const QList<qint64>& indexes)
{
    QStringList lines;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("ref"));
        db.setDatabaseName(file);
        if (!db.open()) {
            return {QStringLiteral("<error>")};
        }
        for (const qint64 gIndex : indexes) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral(
                "SELECT FileSize, StartTime, ProtectedRec FROM VideoEvents WHERE GIndex = ?"));
            q.addBindValue(gIndex);
            if (!q.exec()) {
                lines << QStringLiteral("<error>");
                continue;
            }
            qint64 recordings = 0;
            quint64 bytes = 0;
            bool hasOldest = false;
            double oldest = 0.0;
            while (q.next()) {
                ++recordings;
                bytes += recordedSize(q.value(0));
                const QVariant start = q.value(1);
                const bool number = start.userType() == QMetaType::LongLong ||
                                    start.userType() == QMetaType::Double;
                if (q.value(2).isNull() && number && (!hasOldest || start.toDouble() < oldest)) {
                    oldest = start.toDouble();
                    hasOldest = true;
                }
            }
            lines << QStringLiteral("%1 %2 %3 %4")
                         .arg(gIndex)
                         .arg(recordings)
                         .arg(bytes)
                         .arg(hasOldest ? QString::number(oldest, 'g', 17) : QStringLiteral("-"));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("ref"));
    return lines;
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
    void countsAsTheCycleReads_data();
    void countsAsTheCycleReads();
    void failsWithoutTheTable();
};

void tst_CameraCensus::countsAsTheCycleReads_data()
{
    QTest::addColumn<QStringList>("schema");
    QTest::addColumn<QStringList>("inserts");
    QTest::addColumn<qint64>("window");

    const QStringList typed = sqlfixture::archiveSchema();
    // A recorder's table whose columns have no type keeps every value as it was written: texts
    // of numbers, reals of whole numbers.
    const QStringList untyped{QStringLiteral(
        "CREATE TABLE VideoEvents (ID, StartTime, EndTime, FileName, FileSize, GIndex, PathID, "
        "ProtectedRec)")};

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
    QTest::newRow("one window") << typed << dense << qint64(1000);
    QTest::newRow("windows of 7") << typed << dense << qint64(7);
    QTest::newRow("windows of 1") << typed << dense << qint64(1);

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
    QTest::newRow("rowids far apart") << typed << sparse << qint64(3);
    QTest::newRow("rowids far apart, one window") << typed << sparse << qint64(10000);

    // Values the recorder should not write, each counted as the cycle reads it: a text or NULL
    // start is no oldest; a negative size, a text that is no whole number and NULL are 0 bytes,
    // a real is rounded; a text or a fraction is no camera's index, 1.0 is camera 1's; a
    // protection mark of 0 or '' protects.
    const QStringList odd{
        row + "(1, 1, 'yesterday', 'a', 10, 1, 1, NULL)",
        row + "(2, 2, NULL, 'b', '20', 1, 1, NULL)",
        row + "(3, 3, 45100.25, 'c', -30, 1, 1, 0)",
        row + "(4, 4, 45200.25, 'd', 40, 1, 1, '')",
        row + "(5, 5, 45300, 'e', 2.5e9, 1, 1, NULL)",
        row + "(6, 6, 45000, 'f', 60, '1', 1, NULL)",
        row + "(7, 7, 45000, 'g', 70, 1.5, 1, NULL)",
        row + "(8, 8, 45000, 'h', 80, NULL, 1, NULL)",
        row + "(9, 9, 44000.5, 'i', 90.6, 1.0, 1, NULL)",
        row + "(10, 10, 'later', 'j', 100, 2, 1, NULL)",
        row + "(11, 11, 'sooner', 'k', '12abc', 2, 1, NULL)",
        row + "(12, 12, 45400, 'l', '-5', 2, 1, NULL)",
        row + "(13, 13, 45401, 'm', NULL, 2, 1, NULL)",
        row + "(14, 14, 45402, 'n', x'3130', 2, 1, NULL)",
        row + "(15, 15, 45403, 'o', 7, 3, 1, NULL)",
    };
    QTest::newRow("odd values") << typed << odd << qint64(2);
    QTest::newRow("odd values, untyped columns") << untyped << odd << qint64(3);
    QTest::newRow("odd values, untyped columns, one window") << untyped << odd << qint64(100);
    QTest::newRow("no rows") << typed << QStringList() << qint64(5);
}

void tst_CameraCensus::countsAsTheCycleReads()
{
    QFETCH(QStringList, schema);
    QFETCH(QStringList, inserts);
    QFETCH(qint64, window);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString file = dir.filePath(QStringLiteral("VideoArchive.db"));
    const QString failure = sqlfixture::run(file, schema + inserts);
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    // Every index the rows name, and one they do not.
    const QList<qint64> indexes{0, 1, 2, 3, 99};
    const QStringList want = reference(file, indexes);
    QVERIFY(!want.contains(QStringLiteral("<error>")));

    QStringList got;
    {
        SQLiteClient db;
        QCOMPARE(db.connectToDb(file), 0);
        CameraCensus census;
        QVERIFY(census.read(db, window));
        QVERIFY(census.isRead());
        for (const qint64 gIndex : indexes) {
            got << figuresText(gIndex, census.of(gIndex));
        }
        db.close();
    }
    QCOMPARE(got, want);
    QCOMPARE(want.last(), QStringLiteral("99 0 0 -"));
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
