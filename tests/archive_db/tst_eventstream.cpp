// EventStream against the one-shot query it replaces: the same rows in (StartTime, ID) order
// for every page size, on rows a recorder never writes but a database may hold (no start
// time, text and undecodable start times, no ID, text IDs, twins, ties, a camera listed twice);
// rows deleted, added and protected between pages; and no lock held between two pages.
#include "archive_db/eventstream.h"

#include "common/logcapture.h"
#include "selectionrows.h"
#include "sqlfixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

using namespace selectionrows;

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
    std::unique_ptr<Fixture> m_fx;
};

void tst_EventStream::init()
{
    m_fx = std::make_unique<Fixture>();
    QCOMPARE(m_fx->open(kSchema + kRows), QString());
}

void tst_EventStream::cleanup()
{
    EventStream::setDefaultWindows(EventStream::kPageRows, EventStream::kCountRows);
    m_fx.reset();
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
    // Camera 2 is listed twice: its recordings come once per listing, side by side.
    const QStringList expected = sqlfixture::column(m_fx->file, kReference.arg(condition));

    EventStream::setDefaultWindows(pageRows, pageRows);
    EventStream stream(m_fx->db, condition, {}, narrow);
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
    QCOMPARE(m_fx->log->messages(), QStringList());
}

void tst_EventStream::changesBetweenPages_data()
{
    QTest::addColumn<QStringList>("between");
    QTest::addColumn<QStringList>("expected");
    for (const Change& change : selectionrows::changesBetweenPages()) {
        QTest::newRow(change.tag) << change.between << change.expected;
    }
}

void tst_EventStream::changesBetweenPages()
{
    QFETCH(QStringList, between);
    QFETCH(QStringList, expected);

    EventStream::setDefaultWindows(2, 2);
    EventStream stream(m_fx->db, QStringLiteral("VideoEvents.GIndex=1 AND ProtectedRec IS NULL"), {},
                       QStringLiteral("VideoEvents.GIndex=1"));
    QCOMPARE(pagedAcross(stream, m_fx->file, between), expected);
}

// Between two pages the stream holds no statement open: another connection commits at once,
// without waiting, in the rollback journal mode the recorder uses.
void tst_EventStream::noLockHeldBetweenPages()
{
    EventStream::setDefaultWindows(3, 3);
    EventStream stream(m_fx->db, QStringLiteral("1"), {});
    QVector<VideoEventRecord> page;
    QVERIFY(stream.nextPage(page));
    QCOMPARE(stream.count(),
             int(sqlfixture::column(m_fx->file, kReference.arg(QStringLiteral("1"))).size()));
    QCOMPARE(sqlfixture::run(m_fx->file, {"PRAGMA busy_timeout=0", "BEGIN IMMEDIATE",
                                      "INSERT INTO VideoEvents (ID) VALUES (50)", "COMMIT"}),
             QString());
    QVERIFY(stream.nextPage(page));
    QCOMPARE(sqlfixture::run(m_fx->file, {"PRAGMA busy_timeout=0", "BEGIN EXCLUSIVE", "COMMIT"}),
             QString());
}

void tst_EventStream::failingStatementEndsTheStream()
{
    EventStream stream(m_fx->db, QStringLiteral("NoSuchColumn=1"), {});
    QCOMPARE(stream.count(), -1);
    QVector<VideoEventRecord> page;
    QVERIFY(!stream.nextPage(page));
    QVERIFY(stream.failed());
    QVERIFY(page.isEmpty());
    QVERIFY(!m_fx->log->messages().isEmpty());
}

QTEST_GUILESS_MAIN(tst_EventStream)
#include "tst_eventstream.moc"
