// EventStream against the one-shot query it replaces: the same rows in (StartTime, ID) order
// for every page size, on rows a recorder never writes but a database may hold (no start
// time, text and undecodable start times, no ID, text IDs, twins, ties, a camera listed twice);
// rows deleted, added and protected between pages; and no lock held between two pages.
#include "archive_db/eventstream.h"

#include "common/logcapture.h"
#include "sqlfixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QStringList kSchema{
    "CREATE TABLE VideoArchive (ID INTEGER, Path TEXT, ObjType INTEGER, GIndex INTEGER, "
    "CreateTime REAL, Param INTEGER)",
    "CREATE TABLE Cameras (GIndex INTEGER, Name TEXT, Settings TEXT)",
    "CREATE TABLE VideoEvents (ID INTEGER, StartTime REAL, EndTime REAL, FileName TEXT, "
    "FileSize INTEGER, GIndex INTEGER, PathID INTEGER, ProtectedRec INTEGER)",
    "INSERT INTO VideoArchive (ID, Path) VALUES (1, 'D:\\Video\\Cam1\\'), (2, 'E:\\Cam2\\')",
    "INSERT INTO Cameras (GIndex, Name) VALUES (1, 'Cam 1'), (2, 'Cam 2')"};

// Rows in an order unlike the stream's: ties on StartTime with IDs against the rowid order,
// NULLs, texts, twins and a blob.
const QStringList kRows{
    "INSERT INTO VideoEvents (ID, StartTime, FileName, GIndex, PathID) VALUES "
    "(20, 45000.5, 'a', 1, 1), (10, 45000.5, 'b', 1, 1), (15, 45000.5, 'c', 1, 1), "
    "(NULL, 45000.5, 'd', 1, 1), ('x7', 45000.5, 'e', 1, 1), (3, NULL, 'f', 1, 1), "
    "(NULL, NULL, 'g', 1, 1), (1, NULL, 'h', 1, 1), (4, 44000, 'i', 1, 1), "
    "(5, 'not a date', 'j', 1, 1), (6, CAST(X'41FF42' AS TEXT), 'k', 1, 1), "
    "(7, '', 'l', 1, 1), (8, X'00', 'm', 1, 1), (9, 44999.25, 'n', 2, 2), "
    "(9, 44999.25, 'o', 2, 2), (11, 46000, 'p', 2, 2), (12, 43000, 'q', 2, 2), "
    "(13, 45000.5, 'r', 2, 2), (14, 47000, 's', 1, 1), (16, 42000, 't', 1, 1)",
    "INSERT INTO VideoEvents (ID, StartTime, FileName, GIndex, PathID, ProtectedRec) VALUES "
    "(17, 41000, 'protected', 1, 1, 1)"};

// The one-shot query of selectEvents with the order completed: the reference.
const QString kReference = QStringLiteral(
    "SELECT FileName || '/' || IFNULL(Cameras.Name, '') FROM VideoEvents LEFT JOIN Cameras, "
    "VideoArchive ON VideoEvents.GIndex=Cameras.GIndex AND VideoEvents.PathID=VideoArchive.ID "
    "WHERE %1 ORDER BY VideoEvents.StartTime, VideoEvents.ID, VideoEvents.rowid, Cameras.rowid");

QStringList names(const QVector<VideoEventRecord>& page)
{
    QStringList out;
    for (const VideoEventRecord& r : page) {
        out.append(r.fileName + QLatin1Char('/') + r.cameraName);
    }
    return out;
}

}  // namespace

class tst_EventStream : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void sameRowsAsOneQuery_data();
    void sameRowsAsOneQuery();
    void changesBetweenPages_data();
    void changesBetweenPages();
    void noLockHeldBetweenPages();
    void failingStatementEndsTheStream();

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<SQLiteClient> m_db;
    QString m_file;
};

void tst_EventStream::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_file = m_dir->path() + QStringLiteral("/VideoArchive.db");
    QCOMPARE(sqlfixture::run(m_file, kSchema + kRows), QString());
    m_log = std::make_unique<LogCapture>(3);
    m_db = std::make_unique<SQLiteClient>();
    QCOMPARE(m_db->connectToDb(m_file), 0);
    m_log->clear();
}

void tst_EventStream::cleanup()
{
    EventStream::setDefaultWindows(EventStream::kPageRows, EventStream::kCountRows);
    m_db->close();
    m_db.reset();
    m_log.reset();
    m_dir.reset();
}

void tst_EventStream::sameRowsAsOneQuery_data()
{
    QTest::addColumn<int>("pageRows");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QString>("narrow");
    QTest::addColumn<bool>("oneCamera");

    const QString unprotected = QStringLiteral("ProtectedRec IS NULL");
    const QString camera1 = QStringLiteral("VideoEvents.GIndex=1 AND ProtectedRec IS NULL");
    const QString camera2 = QStringLiteral("VideoEvents.GIndex=2 AND ProtectedRec IS NULL");
    for (int rows : {1, 2, 3, 7, 100}) {
        QTest::addRow("all, pages of %d", rows) << rows << unprotected << QString() << false;
        QTest::addRow("one camera narrowed, pages of %d", rows)
            << rows << camera1 << QStringLiteral("VideoEvents.GIndex=1") << false;
        QTest::addRow("one camera, its row read first, pages of %d", rows)
            << rows << camera1 << QStringLiteral("VideoEvents.GIndex=1") << true;
        QTest::addRow("a camera listed twice, its rows read first, pages of %d", rows)
            << rows << camera2 << QStringLiteral("VideoEvents.GIndex=2") << true;
    }
    QTest::newRow("a drive by its path")
        << 4 << QStringLiteral("Path LIKE 'E:%'") << QString() << false;
    QTest::newRow("nothing") << 3 << QStringLiteral("FileName='none'") << QString() << false;
}

void tst_EventStream::sameRowsAsOneQuery()
{
    QFETCH(int, pageRows);
    QFETCH(QString, condition);
    QFETCH(QString, narrow);
    QFETCH(bool, oneCamera);
    // A camera listed twice: its recordings come once per listing, side by side.
    QCOMPARE(sqlfixture::run(m_file, {"INSERT INTO Cameras (GIndex, Name) VALUES (2, 'Cam 2b')"}),
             QString());
    const QStringList expected = sqlfixture::column(m_file, kReference.arg(condition));

    EventStream::setDefaultWindows(pageRows, pageRows);
    EventStream stream(*m_db, condition, {}, narrow);
    stream.setOneCamera(oneCamera);
    QCOMPARE(stream.count(), int(expected.size()));
    QStringList streamed;
    QVector<VideoEventRecord> page;
    int pages = 0;
    while (stream.nextPage(page)) {
        QVERIFY(!page.isEmpty());
        streamed += names(page);
        ++pages;
    }
    QCOMPARE(streamed, expected);
    QVERIFY(!stream.failed());
    // A window counts recordings, not their listings: more of them than a window holds take
    // more than one page.
    QSet<QString> recordings;
    for (const QString& entry : expected) {
        recordings.insert(entry.section(QLatin1Char('/'), 0, 0));
    }
    QVERIFY(pages >= qMin<int>(recordings.size(), 2) || pageRows >= recordings.size());
    QCOMPARE(m_log->messages(), QStringList());
}

void tst_EventStream::changesBetweenPages_data()
{
    QTest::addColumn<QStringList>("between");   // run after the first page
    QTest::addColumn<QStringList>("expected");  // all pages, in order

    // Unprotected rows of camera 1 by (StartTime, ID): NULL start times first (NULL ID
    // first), numbers, texts, the blob. Pages of 2 rows: the first page is g, h.
    const QStringList all{"g", "h", "f", "t", "i", "d", "b", "c", "a", "e", "s",
                          "l", "k", "j", "m"};
    QTest::newRow("nothing changes") << QStringList() << all;
    QTest::newRow("the first page deleted, as a cycle does")
        << QStringList{"DELETE FROM VideoEvents WHERE FileName IN ('g', 'h')"} << all;
    QTest::newRow("rows ahead deleted")
        << QStringList{"DELETE FROM VideoEvents WHERE FileName IN ('t', 'b', 'c')"}
        << QStringList{"g", "h", "f", "i", "d", "a", "e", "s", "l", "k", "j", "m"};
    QTest::newRow("rows ahead protected")
        << QStringList{"UPDATE VideoEvents SET ProtectedRec=1 WHERE FileName IN ('f', 'a')"}
        << QStringList{"g", "h", "t", "i", "d", "b", "c", "e", "s", "l", "k", "j", "m"};
    // A recorder adds rows: one before the page boundary (already passed), one tied on a
    // start time ahead, one after the last number.
    QTest::newRow("rows added by another writer")
        << QStringList{"INSERT INTO VideoEvents (ID, StartTime, FileName, GIndex, PathID) VALUES "
                       "(0, 45000.5, 'new tie', 1, 1), (99, 48000, 'new last', 1, 1), "
                       "(0, NULL, 'new passed', 1, 1)"}
        << QStringList{"g", "h", "f", "t", "i", "d", "new tie", "b", "c", "a", "e", "s",
                       "new last", "l", "k", "j", "m"};
}

void tst_EventStream::changesBetweenPages()
{
    QFETCH(QStringList, between);
    QFETCH(QStringList, expected);

    EventStream::setDefaultWindows(2, 2);
    EventStream stream(*m_db, QStringLiteral("VideoEvents.GIndex=1 AND ProtectedRec IS NULL"), {},
                       QStringLiteral("VideoEvents.GIndex=1"));
    QStringList streamed;
    QVector<VideoEventRecord> page;
    QVERIFY(stream.nextPage(page));
    for (const VideoEventRecord& r : qAsConst(page)) {
        streamed.append(r.fileName);
    }
    QCOMPARE(sqlfixture::run(m_file, between), QString());
    while (stream.nextPage(page)) {
        for (const VideoEventRecord& r : qAsConst(page)) {
            streamed.append(r.fileName);
        }
    }
    QCOMPARE(streamed, expected);
}

// Between two pages the stream holds no statement open: another connection commits at once,
// without waiting, in the rollback journal mode the recorder uses.
void tst_EventStream::noLockHeldBetweenPages()
{
    EventStream::setDefaultWindows(3, 3);
    EventStream stream(*m_db, QStringLiteral("1"), {});
    QVector<VideoEventRecord> page;
    QVERIFY(stream.nextPage(page));
    QCOMPARE(stream.count(), 21);
    QCOMPARE(sqlfixture::run(m_file, {"PRAGMA busy_timeout=0", "BEGIN IMMEDIATE",
                                      "INSERT INTO VideoEvents (ID) VALUES (50)", "COMMIT"}),
             QString());
    QVERIFY(stream.nextPage(page));
    QCOMPARE(sqlfixture::run(m_file, {"PRAGMA busy_timeout=0", "BEGIN EXCLUSIVE", "COMMIT"}),
             QString());
}

void tst_EventStream::failingStatementEndsTheStream()
{
    EventStream stream(*m_db, QStringLiteral("NoSuchColumn=1"), {});
    QCOMPARE(stream.count(), -1);
    QVector<VideoEventRecord> page;
    QVERIFY(!stream.nextPage(page));
    QVERIFY(stream.failed());
    QVERIFY(page.isEmpty());
    QVERIFY(!m_log->messages().isEmpty());
}

QTEST_GUILESS_MAIN(tst_EventStream)
#include "tst_eventstream.moc"
