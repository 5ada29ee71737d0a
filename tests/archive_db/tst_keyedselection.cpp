// KeyedSelection (scans of the table in rowid windows, chunks of keys, pages read back by rowid)
// against the one-shot query it stands in for: the same rows in (StartTime, ID) order and the
// same count, for every page, window and chunk size, on the rows of selectionrows.h, at rowids
// anywhere in 64 bits, with keys of other tables declared as text; SQLite's own order of stored
// values; rows changed between pages; no lock held between two statements.
#include "archive_db/keyedselection.h"

#include "archive_db/eventstream.h"
#include "archive_db/rowscan.h"
#include "common/logcapture.h"
#include "selectionrows.h"
#include "sqlfixture.h"

#include <QTemporaryDir>
#include <QtTest>

#include <sqlite3.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

using namespace selectionrows;

// A single selection written for two readers. condition is used by the reference join and by
// Definition.condition; rows and folders are its parts on VideoEvents and VideoArchive alone.
struct Selection
{
    QString condition;  // over the join, for the reference and the selection
    QString rows;       // its part on VideoEvents
    QString folders;    // its part on VideoArchive
    bool oneCamera;
};
}  // namespace

// Registered so that a Selection can serve as a QTest data column.
Q_DECLARE_METATYPE(Selection)

namespace {

Selection everyUnprotected()
{
    return {QStringLiteral("ProtectedRec IS NULL"),
            QStringLiteral("VideoEvents.ProtectedRec IS NULL"), QString(), false};
}

// The same text is both the join condition and the VideoEvents part, because it names only
// VideoEvents columns. For example, cameraBefore(1, "45000.6") gives "VideoEvents.GIndex=1 AND
// VideoEvents.StartTime<45000.6 AND VideoEvents.ProtectedRec IS NULL".
Selection cameraBefore(int gIndex, const QString& cutoff)
{
    const QString rows = QStringLiteral(
                             "VideoEvents.GIndex=%1 AND VideoEvents.StartTime<%2 AND "
                             "VideoEvents.ProtectedRec IS NULL")
                             .arg(gIndex)
                             .arg(cutoff);
    return {rows, rows, QString(), true};
}

// The drive test lives only in the folder part. The join condition adds the unprotected test to
// it, and the VideoEvents part keeps only that unprotected test.
Selection drive(const QString& letter)
{
    const QString folders = QStringLiteral("Path LIKE '%1:%'").arg(letter);
    return {folders + QStringLiteral(" AND ProtectedRec IS NULL"),
            QStringLiteral("VideoEvents.ProtectedRec IS NULL"), folders, false};
}

KeyedSelection::Definition definitionOf(const Selection& s)
{
    KeyedSelection::Definition d;
    d.condition = s.condition;
    d.rowCondition = s.rows;
    d.folderCondition = s.folders;
    d.oneCamera = s.oneCamera;
    return d;
}

}  // namespace

class tst_KeyedSelection : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void sameRowsAsOneQuery_data();
    void sameRowsAsOneQuery();
    void rowIdsAnywhere_data();
    void rowIdsAnywhere();
    void seededFromAWiderScan();
    void countJoinsAsSQLiteDoes();
    void valueOrderIsSQLitesOwn();
    void changesBetweenPages_data();
    void changesBetweenPages();
    void noLockHeldBetweenStatements();
    void failingStatementEndsTheSelection();

private:
    QStringList streamAll(KeyedSelection& selection, int* pages = nullptr);

    std::unique_ptr<Fixture> m_fx;
};

void tst_KeyedSelection::init()
{
    m_fx = std::make_unique<Fixture>();
    QCOMPARE(m_fx->open(kSchema + kRows), QString());
}

// The window, page and chunk sizes are static and are set by each test, so they are reset here to
// keep them from leaking into the next test.
void tst_KeyedSelection::cleanup()
{
    EventStream::setDefaultWindows(EventStream::kPageRows, EventStream::kCountRows);
    RowScan::setWindowRows(RowScan::kWindowRows);
    KeyedSelection::setChunkKeys(KeyedSelection::kChunkKeys);
    m_fx.reset();
}

// An empty page returns a marker instead of being skipped, so the comparison with the expected
// rows fails visibly.
QStringList tst_KeyedSelection::streamAll(KeyedSelection& selection, int* pages)
{
    QStringList streamed;
    QVector<VideoEventRecord> page;
    while (selection.nextPage(page)) {
        if (page.isEmpty()) {
            return {QStringLiteral("<an empty page>")};
        }
        streamed += names(page);
        if (pages != nullptr) {
            ++*pages;
        }
    }
    return streamed;
}

void tst_KeyedSelection::sameRowsAsOneQuery_data()
{
    QTest::addColumn<Selection>("selection");
    QTest::addColumn<int>("pageRows");
    QTest::addColumn<int>("windowRows");
    QTest::addColumn<int>("chunkKeys");
    QTest::addColumn<bool>("countFirst");

    const QVector<QPair<const char*, Selection>> selections{
        {"every unprotected", everyUnprotected()},
        {"camera 1 before 45000.6", cameraBefore(1, QStringLiteral("45000.6"))},
        {"camera 2, listed twice, before 46000", cameraBefore(2, QStringLiteral("46000"))},
        {"drive E, a folder listed twice", drive(QStringLiteral("E"))},
        {"nothing", cameraBefore(3, QStringLiteral("50000"))}};
    struct Sizes
    {
        int page, window, chunk;
    };
    // Sizes run from 1 everywhere up to sizes larger than any row count. Combined with the two
    // countFirst options and 5 selections, this gives 50 data rows.
    const QVector<Sizes> sizes{
        {1, 1, 1}, {2, 3, 2}, {3, 1000, 5}, {7, 2, 1000}, {100, 4000, 65536}};
    for (const auto& s : selections) {
        for (const Sizes& z : sizes) {
            for (const bool countFirst : {true, false}) {
                QTest::addRow("%s, pages of %d, windows of %d, chunks of %d%s", s.first, z.page,
                              z.window, z.chunk, countFirst ? ", counted first" : "")
                    << s.second << z.page << z.window << z.chunk << countFirst;
            }
        }
    }
}

void tst_KeyedSelection::sameRowsAsOneQuery()
{
    QFETCH(Selection, selection);
    QFETCH(int, pageRows);
    QFETCH(int, windowRows);
    QFETCH(int, chunkKeys);
    QFETCH(bool, countFirst);
    const QStringList expected = sqlfixture::column(m_fx->file, kReference.arg(selection.condition));

    // The page size is set through EventStream's defaults. The page count check below relies on
    // this pageRows value.
    EventStream::setDefaultWindows(pageRows, pageRows);
    RowScan::setWindowRows(windowRows);
    KeyedSelection::setChunkKeys(chunkKeys);
    KeyedSelection keyed(m_fx->db, definitionOf(selection));
    if (countFirst) {
        QCOMPARE(keyed.count(), qint64(expected.size()));
    }
    int pages = 0;
    QCOMPARE(streamAll(keyed, &pages), expected);
    QVERIFY(!keyed.failed());
    // A page holds recordings, not their listings.
    QSet<QString> recordings;
    for (const QString& entry : expected) {
        recordings.insert(entry.section(QLatin1Char('/'), 0, 0));
    }
    // Recordings are the part of each name before its first '/'. For example, 5 recordings in
    // pages of 2 need at least 2 pages, while pages of 100 pass with one page.
    QVERIFY(pages >= qMin<int>(int(recordings.size()), 2) || pageRows >= recordings.size());
    // Counted again after the pages: a scan of every row now.
    QCOMPARE(keyed.count(), qint64(expected.size()));
    // Counted by a scan that reads no key (the pages read elsewhere), then paged all the same.
    KeyedSelection countOnly(m_fx->db, definitionOf(selection));
    // count(false) runs before any page has been read on this object, and paging afterwards must
    // still give every row.
    QCOMPARE(countOnly.count(false), qint64(expected.size()));
    QCOMPARE(streamAll(countOnly), expected);
    QCOMPARE(m_fx->log->messages(), QStringList());
}

void tst_KeyedSelection::rowIdsAnywhere_data()
{
    QTest::addColumn<QStringList>("renumber");

    // Rowids far apart cost no empty windows; the lowest and highest there are are read too.
    QTest::newRow("gaps") << QStringList{"UPDATE VideoEvents SET rowid = rowid * 1000003"};
    // Rowid 1 becomes -1 and then 0, so the rows sit at 0, -2, -3 and so on.
    QTest::newRow("below 1") << QStringList{"UPDATE VideoEvents SET rowid = -rowid",
                                            "UPDATE VideoEvents SET rowid = 0 "
                                            "WHERE rowid = -1"};
    // Each rowid r becomes r·(2^32+1), above the 32-bit range for every r of 1 or more.
    QTest::newRow("above 2^32") << QStringList{
        "UPDATE VideoEvents SET rowid = rowid + 4294967296 * rowid"};
    QTest::newRow("at both ends of 64 bits")
        << QStringList{"UPDATE VideoEvents SET rowid = -9223372036854775807 - 1 WHERE rowid = 1",
                       "UPDATE VideoEvents SET rowid = 9223372036854775807 WHERE rowid = 2",
                       "UPDATE VideoEvents SET rowid = 9223372036854775806 WHERE rowid = 3"};
}

void tst_KeyedSelection::rowIdsAnywhere()
{
    QFETCH(QStringList, renumber);
    QCOMPARE(sqlfixture::run(m_fx->file, renumber), QString());
    for (const Selection& selection :
         {everyUnprotected(), cameraBefore(1, QStringLiteral("45000.6")),
          drive(QStringLiteral("E"))}) {
        const QStringList expected =
            sqlfixture::column(m_fx->file, kReference.arg(selection.condition));
        // Small sizes make every renumbering span many windows, chunks and pages.
        EventStream::setDefaultWindows(3, 3);
        RowScan::setWindowRows(2);
        KeyedSelection::setChunkKeys(4);
        KeyedSelection keyed(m_fx->db, definitionOf(selection));
        QCOMPARE(keyed.count(), qint64(expected.size()));
        QCOMPARE(streamAll(keyed), expected);
        QVERIFY(!keyed.failed());
    }
}

// A selection started from what a wider scan kept (the age policy's census: more rows, up to
// a later cut-off) yields exactly its own rows, counted exactly; one whose seed was truncated
// goes on in chunks of its own.
void tst_KeyedSelection::seededFromAWiderScan()
{
    // A keep of 1000 holds every key of the wider scan; a keep of 3 does not, so chunk.truncated()
    // must be true only for 3.
    for (const int keep : {1000, 3}) {
        const Selection own = cameraBefore(1, QStringLiteral("45000.6"));
        const QStringList expected = sqlfixture::column(m_fx->file, kReference.arg(own.condition));
        // The wider scan covers every unprotected row of every camera with no cut-off, so the
        // chunk holds more keys than the selection's own rows.
        RowScan wider(QStringLiteral("VideoEvents.ProtectedRec IS NULL"));
        KeyChunk chunk(keep);
        QVERIFY(wider.run(std::nullopt, [&](const ScannedRow& row) { chunk.offer(row); }));
        chunk.finish();
        QCOMPARE(chunk.truncated(), keep == 3);
        // A row the recorder adds after the wider scan is taken in.
        QCOMPARE(sqlfixture::run(m_fx->file, {"INSERT INTO VideoEvents (ID, StartTime, FileName, "
                                          "GIndex, PathID) VALUES (30, 42500, 'later', 1, 1)"}),
                 QString());
        const QStringList withLater = sqlfixture::column(m_fx->file, kReference.arg(own.condition));
        QCOMPARE(withLater.size(), expected.size() + 1);

        EventStream::setDefaultWindows(2, 2);
        KeyedSelection::setChunkKeys(3);
        KeyedSelection keyed(m_fx->db, definitionOf(own));
        keyed.seed(std::move(chunk), wider.highest());
        QCOMPARE(keyed.count(), qint64(withLater.size()));
        QCOMPARE(streamAll(keyed), withLater);
        QVERIFY(!keyed.failed());
        // Removing the row gives the second pass of the loop the same starting rows as the first.
        QCOMPARE(sqlfixture::run(m_fx->file, {"DELETE FROM VideoEvents WHERE FileName='later'"}),
                 QString());
    }
}

// Keys of Cameras and VideoArchive declared as text, holding numbers written in other ways: the
// count by multipliers meets each the way the join does.
void tst_KeyedSelection::countJoinsAsSQLiteDoes()
{
    // The Cameras and VideoArchive keys are numbers written as text in several ways, along with an
    // unparseable one and a NULL. The expected rows come from the join itself, so the test takes
    // no view on which of them match.
    QCOMPARE(sqlfixture::run(
                 m_fx->file, {"DROP TABLE Cameras",
                          "CREATE TABLE Cameras (GIndex TEXT, Name TEXT, Settings TEXT)",
                          "INSERT INTO Cameras (GIndex, Name) VALUES ('1', 'one'), (' 2', 'two'), "
                          "('2.0', 'two again'), ('2.5', 'half'), ('x', 'none'), (NULL, 'null')",
                          "DROP TABLE VideoArchive",
                          "CREATE TABLE VideoArchive (ID TEXT, Path TEXT, ObjType INTEGER, GIndex "
                          "INTEGER, CreateTime REAL, Param INTEGER)",
                          "INSERT INTO VideoArchive (ID, Path) VALUES ('1', 'D:\\a\\'), "
                          "('02', 'E:\\b\\'), ('3.5', 'E:\\c\\'), (3, 'E:\\d\\'), "
                          "('2', 'E:\\e\\')"}),
             QString());
    for (const Selection& selection : {everyUnprotected(), drive(QStringLiteral("E")),
                                       cameraBefore(2, QStringLiteral("46000"))}) {
        const QStringList expected =
            sqlfixture::column(m_fx->file, kReference.arg(selection.condition));
        // A non-empty expectation keeps the comparison from passing trivially.
        QVERIFY(!expected.isEmpty());
        KeyedSelection keyed(m_fx->db, definitionOf(selection));
        QCOMPARE(keyed.count(), qint64(expected.size()));
        QCOMPARE(streamAll(keyed), expected);
    }
}

// storedvalue::compare against SQLite comparing the same values bound with their storage
// classes (bound values compare as stored ones do under ORDER BY).
void tst_KeyedSelection::valueOrderIsSQLitesOwn()
{
    QVector<StoredValue> values;
    const auto integer = [&](qint64 i) {
        StoredValue v;
        v.type = StoredValue::Type::Integer;
        v.integer = i;
        values.append(v);
    };
    const auto real = [&](double r) {
        StoredValue v;
        v.type = StoredValue::Type::Real;
        v.real = r;
        values.append(v);
    };
    const auto bytes = [&](StoredValue::Type type, const QByteArray& b) {
        StoredValue v;
        v.type = type;
        v.bytes = b;
        values.append(v);
    };
    values.append(StoredValue());
    // The values around 2^53 and the reals 2^53 and 2^63 sit where a double cannot hold every
    // integer, so a comparison that converted integers to reals would misorder them.
    for (const qint64 i :
         {std::numeric_limits<qint64>::min(), qint64(-1), qint64(0), qint64(1),
          qint64(9007199254740992), qint64(9007199254740993),
          std::numeric_limits<qint64>::max() - 1, std::numeric_limits<qint64>::max()}) {
        integer(i);
    }
    for (const double r : {-std::numeric_limits<double>::infinity(), -1e300, -9223372036854775808.0,
                           -0.5, 0.0, 0.5, 1.0, 9007199254740992.0, 9007199254740994.0,
                           9223372036854775808.0, 1e300, std::numeric_limits<double>::infinity()}) {
        real(r);
    }
    // Includes an empty text and a text with a byte that is not valid UTF-8, so the comparison
    // must work on bytes.
    for (const QByteArray& t : {QByteArray(),
                                QByteArray("A\xff"
                                           "B"),
                                QByteArray("a"), QByteArray("ab"), QByteArray("b")}) {
        bytes(StoredValue::Type::Text, t);
    }
    for (const QByteArray& b : {QByteArray(), QByteArray(1, '\0'), QByteArray("\0\1", 2)}) {
        bytes(StoredValue::Type::Blob, b);
    }

    // One in-memory database and one prepared statement serve every pair; only the bindings change
    // between steps.
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open(":memory:", &db), SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    QCOMPARE(sqlite3_prepare_v2(db, "SELECT ?1 < ?2, ?1 = ?2", -1, &statement, nullptr), SQLITE_OK);
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so the QByteArray need not outlive the step.
    const auto bind = [&](int index, const StoredValue& v) {
        switch (v.type) {
            case StoredValue::Type::Null:
                return sqlite3_bind_null(statement, index);
            case StoredValue::Type::Integer:
                return sqlite3_bind_int64(statement, index, v.integer);
            case StoredValue::Type::Real:
                return sqlite3_bind_double(statement, index, v.real);
            case StoredValue::Type::Text:
                return sqlite3_bind_text(statement, index, v.bytes.constData(), v.bytes.size(),
                                         SQLITE_TRANSIENT);
            case StoredValue::Type::Blob:
                return sqlite3_bind_blob(statement, index, v.bytes.constData(), v.bytes.size(),
                                         SQLITE_TRANSIENT);
        }
        return SQLITE_ERROR;
    };
    for (int a = 0; a < values.size(); ++a) {
        for (int b = 0; b < values.size(); ++b) {
            QCOMPARE(bind(1, values.at(a)), SQLITE_OK);
            QCOMPARE(bind(2, values.at(b)), SQLITE_OK);
            QCOMPARE(sqlite3_step(statement), SQLITE_ROW);
            // Derivation: -1 if ?1<?2, otherwise 1; 0 if the values are equal or both are NULL.
            // When < yields NULL, only one side is NULL, and NULL sorts first. For example, NULL
            // against 1 gives -1, and 1 against NULL gives 1.
            int expected = sqlite3_column_int(statement, 0) ? -1 : 1;
            if (sqlite3_column_int(statement, 1) ||
                (values.at(a).type == StoredValue::Type::Null &&
                 values.at(b).type == StoredValue::Type::Null)) {
                expected = 0;  // NULL sorts equal to NULL (though NULL = NULL is not true)
            } else if (sqlite3_column_type(statement, 0) == SQLITE_NULL) {
                expected = values.at(a).type == StoredValue::Type::Null ? -1 : 1;
            }
            // The reset readies the statement for the next pair of bindings, which replace the
            // current ones.
            sqlite3_reset(statement);
            const int actual = storedvalue::compare(values.at(a), values.at(b));
            // Only the sign of compare is checked, not its size.
            QVERIFY2((actual > 0) - (actual < 0) == expected,
                     qPrintable(QStringLiteral("values %1 and %2").arg(a).arg(b)));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

void tst_KeyedSelection::changesBetweenPages_data()
{
    QTest::addColumn<QStringList>("between");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<int>("chunkKeys");
    // Chunks of 3 split the camera's keys into several chunks; 1000 keeps them all in one.
    for (const int chunk : {3, 1000}) {
        for (const Change& change : selectionrows::changesBetweenPages()) {
            QTest::addRow("%s, chunks of %d", change.tag, chunk)
                << change.between << change.expected << chunk;
        }
    }
}

void tst_KeyedSelection::changesBetweenPages()
{
    QFETCH(QStringList, between);
    QFETCH(QStringList, expected);
    QFETCH(int, chunkKeys);

    EventStream::setDefaultWindows(2, 2);
    RowScan::setWindowRows(4);
    KeyedSelection::setChunkKeys(chunkKeys);
    // No folder condition is set, so only VideoEvents and the join condition restrict the rows.
    KeyedSelection::Definition d;
    d.condition = QStringLiteral("VideoEvents.GIndex=1 AND ProtectedRec IS NULL");
    d.rowCondition = QStringLiteral("VideoEvents.GIndex=1 AND VideoEvents.ProtectedRec IS NULL");
    KeyedSelection keyed(m_fx->db, d);
    QCOMPARE(pagedAcross(keyed, m_fx->file, between), expected);
}

// Between two statements the selection holds nothing open: another connection commits at once,
// without waiting, in the rollback journal mode the recorder uses, after every page and while
// the rows of a scan's window are looked at.
void tst_KeyedSelection::noLockHeldBetweenStatements()
{
    // Windows of 2 mean the scan runs several statements, so the commits below fall both inside a
    // window and between windows.
    EventStream::setDefaultWindows(3, 3);
    RowScan::setWindowRows(2);
    const QStringList commit{"PRAGMA busy_timeout=0", "BEGIN EXCLUSIVE", "COMMIT"};
    int visited = 0;
    QString failure;
    RowScan scan(QStringLiteral("VideoEvents.ProtectedRec IS NULL"));
    // The exclusive commit is tried at every visited row until one attempt fails. With a busy
    // timeout of 0, any lock still held by the scan makes it fail at once.
    QVERIFY(scan.run(std::nullopt, [&](const ScannedRow&) {
        ++visited;
        if (failure.isEmpty()) {
            failure = sqlfixture::run(m_fx->file, commit);
        }
    }));
    QCOMPARE(failure, QString());
    // Each unprotected row is visited exactly once, as many times as the count query reports.
    QCOMPARE(QString::number(visited),
             sqlfixture::column(m_fx->file, QStringLiteral("SELECT COUNT(*) FROM VideoEvents WHERE "
                                                       "ProtectedRec IS NULL"))
                 .value(0));

    const QStringList expected =
        sqlfixture::column(m_fx->file, kReference.arg(everyUnprotected().condition));
    KeyedSelection keyed(m_fx->db, definitionOf(everyUnprotected()));
    QVector<VideoEventRecord> page;
    // Commits come after the first page, after the count and after the second page, covering each
    // point where the selection has just used the database.
    QVERIFY(keyed.nextPage(page));
    QCOMPARE(sqlfixture::run(m_fx->file, commit), QString());
    QCOMPARE(keyed.count(), qint64(expected.size()));
    QCOMPARE(sqlfixture::run(m_fx->file, commit), QString());
    QVERIFY(keyed.nextPage(page));
    QCOMPARE(sqlfixture::run(m_fx->file, commit), QString());
}

void tst_KeyedSelection::failingStatementEndsTheSelection()
{
    // With inScan true the join condition is valid but the VideoEvents part names an unknown
    // column; with false the join condition is the bad one. Both must fail in the same way.
    for (const bool inScan : {true, false}) {
        KeyedSelection::Definition d;
        d.condition = inScan ? QStringLiteral("1") : QStringLiteral("NoSuchColumn=1");
        d.rowCondition = inScan ? QStringLiteral("NoSuchColumn=1") : QString();
        KeyedSelection keyed(m_fx->db, d);
        QCOMPARE(keyed.count(), qint64(-1));
        QVector<VideoEventRecord> page;
        QVERIFY(!keyed.nextPage(page));
        QVERIFY(keyed.failed());
        QVERIFY(page.isEmpty());
        QVERIFY(!m_fx->log->messages().isEmpty());
        // The captured log is cleared so that the second pass must log its own failure.
        m_fx->log->clear();
    }
}

QTEST_GUILESS_MAIN(tst_KeyedSelection)
#include "tst_keyedselection.moc"
