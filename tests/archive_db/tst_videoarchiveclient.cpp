/*
 * Exercises VideoArchiveClient against real SQLite files that sqlfixture builds for each test. It
 * covers reading recordings joined to their camera and folder, reading folder rows, binding values
 * into caller conditions, and deleting one unprotected recording. init gives every test a fresh
 * temporary directory and log capture. makeArchive then builds VideoArchive.db from the recorder
 * schema plus the test's own statements, and each test opens a client on it. Tests check both the
 * returned records and the captured log lines, written as level|message, while eventIds reads the
 * table back through a separate connection. Two tests start the sqlite3 command-line tool as a
 * second process to hold locks while the client deletes.
 */
#include "archive_db/videoarchiveclient.h"

#include "common/logcapture.h"
#include "sqlfixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// The SELECT that selectEvents is expected to log verbatim before the caller's condition. Events
// whose camera or folder row is missing do not come back, as selectEventsJoin checks with IDs 3
// and 4.
const QString kEventsQuery = QStringLiteral(
    "SELECT VideoEvents.ID, StartTime, EndTime, Cameras.Name, VideoArchive.Path, "
    "FileName,FileSize FROM VideoEvents LEFT JOIN Cameras, VideoArchive ON "
    "VideoEvents.GIndex=Cameras.GIndex AND VideoEvents.PathID=VideoArchive.ID ");
// The statement deleteEvent is expected to log once it reaches the deletion. Any ProtectedRec
// value that is not NULL keeps the row, including 0 and empty text.
const QString kDeleteStatement =
    QStringLiteral("DELETE FROM VideoEvents WHERE ID=? AND ProtectedRec IS NULL");

// Builds the local-time value that selectEvents is expected to produce for a recorder day-count
// value such as 45382.5.
QDateTime local(int y, int mo, int d, int h, int mi, int s)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::LocalTime);
}

}  // namespace

// Each slot runs between init and cleanup, so every test has its own database file and log
// capture.
class tst_VideoArchiveClient : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void selectEventsJoin();
    void selectEventsNullsReadEmpty();
    void selectEventsFailingQuery();
    void usable_data();
    void usable();
    void selectFolders();
    void boundValues_data();
    void boundValues();
    void deleteEvent_data();
    void deleteEvent();
    void deleteWhileAnotherProcessWrites();
    void commitWhileAnotherProcessReads();

private:
    // An archive database with the recorder's schema and `statements` run on it.
    QString makeArchive(const QStringList& statements);
    QStringList eventIds(const QString& file);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<LogCapture> m_log;
};

void tst_VideoArchiveClient::init()
{
    // Closing through a temporary SQLiteClient leaves no database open from an earlier test before
    // the new directory is made.
    SQLiteClient().close();
    m_dir = std::make_unique<QTemporaryDir>();
    // Every later file path depends on this directory, so the test stops here with the reason.
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    // Capture starts here; tests that want only the client's own lines clear it after building the
    // fixture and opening the client.
    m_log = std::make_unique<LogCapture>();
}

void tst_VideoArchiveClient::cleanup()
{
    m_log.reset();
    // The connection is closed before the directory is destroyed, so the database file is no
    // longer open when QTemporaryDir removes it.
    SQLiteClient().close();
    m_dir.reset();
}

QString tst_VideoArchiveClient::makeArchive(const QStringList& statements)
{
    const QString file = m_dir->filePath(QStringLiteral("VideoArchive.db"));
    // The schema statements run first, then the test's own, all on the same file; an empty result
    // means every statement succeeded.
    const QString failure = sqlfixture::run(file, sqlfixture::archiveSchema() + statements);
    if (!failure.isEmpty()) {
        qWarning("fixture: %s", qPrintable(failure));
        // An empty path tells the caller the fixture failed; the warning carries the reason, and
        // tests that check the path stop at QVERIFY(!file.isEmpty()).
        return QString();
    }
    return file;
}

QStringList tst_VideoArchiveClient::eventIds(const QString& file)
{
    // Ordering by rowid returns IDs in insertion order, and duplicates appear once per row; the
    // expected lists in the tests rely on that order.
    return sqlfixture::column(file, QStringLiteral("SELECT ID FROM VideoEvents ORDER BY rowid"));
}

void tst_VideoArchiveClient::selectEventsJoin()
{
    // VideoEvents columns run ID, StartTime, EndTime, FileName, FileSize, GIndex, PathID,
    // ProtectedRec. Times are day counts whose fraction is the time of day.
    const QString file = makeArchive({
        "INSERT INTO VideoArchive VALUES (1, 'D:\\Video\\Cam1\\', 2, 1, 45000.25, 9), "
        "(2, 'D:\\Video\\Cam2\\', 2, 2, 45000.5, 9)",
        "INSERT INTO Cameras VALUES (1, 'Gate', ''), (2, 'Yard', '')",
        // An ID above 2^32 and a size of 3 GiB, both beyond 32 bits.
        "INSERT INTO VideoEvents VALUES (4294967301, 45382.5, 45382.75, 'big.mp4', 3221225472, "
        "1, 1, NULL)",
        "INSERT INTO VideoEvents VALUES (2, 45383.25, 45383.5, 'small.mp4', 100, 2, 2, NULL)",
        // No camera row, no folder row: never returned, so never deleted.
        "INSERT INTO VideoEvents VALUES (3, 45300.0, 45300.1, 'nocamera.mp4', 5, 9, 1, NULL)",
        "INSERT INTO VideoEvents VALUES (4, 45300.0, 45300.1, 'nofolder.mp4', 5, 1, 9, NULL)",
    });
    VideoArchiveClient client(file);
    // Cleared after the client opens, so only the select's own lines are compared below.
    m_log->clear();

    VideoEventRecord earlier;
    earlier.fileName = QStringLiteral("earlier");
    // A record already in the vector shows that selectEvents replaces the contents instead of
    // appending to them.
    QVector<VideoEventRecord> events{earlier};
    // The condition is appended unchanged after the fixed query; 0 is the success result.
    QCOMPARE(client.selectEvents(events, QStringLiteral(" ORDER BY StartTime")), 0);

    QCOMPARE(m_log->entries(),
             QStringList({"DEBUG|SQLiteClient::select " + kEventsQuery + " ORDER BY StartTime",
                          "|Events count 2"}));
    // The output is resized to this query's rows: what the caller passed in is replaced.
    QCOMPARE(events.size(), 2);

    const VideoEventRecord& big = events.at(0);
    QCOMPARE(big.id, Q_UINT64_C(4294967301));
    // 45382.5 is day 45382 counted from 30 December 1899 plus half a day, so 12:00 on 31 March
    // 2024; the end value .75 gives 18:00.
    QCOMPARE(big.startTime, local(2024, 3, 31, 12, 0, 0));
    QCOMPARE(big.endTime, local(2024, 3, 31, 18, 0, 0));
    QCOMPARE(big.fileSize, Q_UINT64_C(3221225472));
    QCOMPARE(big.cameraName, QStringLiteral("Gate"));
    QCOMPARE(big.fileName, QStringLiteral("big.mp4"));
    QCOMPARE(big.path, QStringLiteral("D:\\Video\\Cam1\\"));
    // usable depends on the ID, start time, file name and folder path reading cleanly, as
    // usable_data checks one case at a time.
    QVERIFY(big.usable);

    const VideoEventRecord& small = events.at(1);
    QCOMPARE(small.id, Q_UINT64_C(2));
    QCOMPARE(small.startTime, local(2024, 4, 1, 6, 0, 0));
    QCOMPARE(small.cameraName, QStringLiteral("Yard"));
    QCOMPARE(small.path, QStringLiteral("D:\\Video\\Cam2\\"));
    QCOMPARE(small.fileSize, Q_UINT64_C(100));
    QVERIFY(small.usable);
}

void tst_VideoArchiveClient::selectEventsNullsReadEmpty()
{
    // Every nullable value in the join is NULL here except the IDs, start time, file name and
    // path.
    const QString file = makeArchive({
        "INSERT INTO VideoArchive VALUES (1, 'D:\\V\\', NULL, NULL, NULL, NULL)",
        "INSERT INTO Cameras VALUES (1, NULL, NULL)",
        "INSERT INTO VideoEvents VALUES (5, 45382.5, NULL, 'a.mp4', NULL, 1, 1, NULL)",
    });
    VideoArchiveClient client(file);

    QVector<VideoEventRecord> events;
    QCOMPARE(client.selectEvents(events, QString()), 0);

    QCOMPARE(events.size(), 1);
    // A NULL time reads as day 0, midnight on 30 December 1899, not as an invalid QDateTime.
    QCOMPARE(events.at(0).endTime, local(1899, 12, 30, 0, 0, 0));
    QCOMPARE(events.at(0).fileSize, Q_UINT64_C(0));
    QCOMPARE(events.at(0).cameraName, QString());
    // What deletion needs is all there.
    QVERIFY(events.at(0).usable);
}

void tst_VideoArchiveClient::selectEventsFailingQuery()
{
    // A recorder database whose VideoEvents lacks a column the query names.
    const QString file = m_dir->filePath(QStringLiteral("VideoArchive.db"));
    // Built by hand because the shared schema has FileSize; without that column the fixed query
    // fails inside SQLite itself.
    QCOMPARE(
        sqlfixture::run(
            file, {"CREATE TABLE VideoArchive (ID, Path)", "CREATE TABLE Cameras (GIndex, Name)",
                   "CREATE TABLE VideoEvents (ID, StartTime, EndTime, FileName, GIndex, "
                   "PathID, ProtectedRec)",
                   "INSERT INTO VideoArchive VALUES (1, 'D:\\V\\')",
                   "INSERT INTO Cameras VALUES (1, 'Gate')",
                   "INSERT INTO VideoEvents VALUES (5, 45382.5, 45382.6, 'a.mp4', 1, 1, "
                   "NULL)"}),
        QString());
    VideoArchiveClient client(file);
    m_log->clear();

    QVector<VideoEventRecord> events;
    // Even a failing query returns 0; the failure shows only in the log and in the empty result.
    QCOMPARE(client.selectEvents(events, QString()), 0);

    QCOMPARE(events.size(), 0);
    const QStringList entries = m_log->entries();
    // The three entries are the debug line with the query, the error carrying SQLite's text, and
    // the count line.
    QCOMPARE(entries.size(), 3);
    QVERIFY2(entries.at(1).startsWith(
                 QStringLiteral("ERROR|SQLiteClient select last error no such column: FileSize")),
             qPrintable(entries.at(1)));
    QCOMPARE(entries.at(2), QStringLiteral("|Events count 0"));
}

void tst_VideoArchiveClient::usable_data()
{
    // SQL literals for one recording's ID, StartTime, FileName and its folder's Path.
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("usable");
    QTest::addColumn<quint64>("recordId");

    // Values for a row that reads cleanly; each row below changes one of them.
    const QString start = QStringLiteral("45382.5");
    const QString name = QStringLiteral("'a.mp4'");
    const QString path = QStringLiteral("'D:\\V\\'");
    // Text that the data rows treat as undecodable, built from a blob cast so that no quoted
    // literal holds it.
    const QString undecodable = QStringLiteral("CAST(X'61ff62' AS TEXT)");
    // recordId is the ID the record carries whatever usable says; an ID that is not a positive
    // integer comes back as 0.
    QTest::newRow("plain") << "7" << start << name << path << true << quint64(7);
    QTest::newRow("ID above 2^32")
        << "4294967301" << start << name << path << true << quint64(4294967301);
    QTest::newRow("ID as text") << "'seven'" << start << name << path << false << quint64(0);
    QTest::newRow("ID as fraction") << "7.5" << start << name << path << false << quint64(0);
    QTest::newRow("ID NULL") << "NULL" << start << name << path << false << quint64(0);
    QTest::newRow("ID 0") << "0" << start << name << path << false << quint64(0);
    QTest::newRow("ID negative") << "-3" << start << name << path << false << quint64(0);
    QTest::newRow("StartTime NULL") << "7"
                                    << "NULL" << name << path << false << quint64(7);
    QTest::newRow("StartTime text") << "7"
                                    << "'yesterday'" << name << path << false << quint64(7);
    // A start time past the last representable date is unusable even though it is a number.
    QTest::newRow("StartTime past 9999") << "7"
                                         << "2958466.5" << name << path << false << quint64(7);
    QTest::newRow("StartTime NaN-like") << "7"
                                        << "'nan'" << name << path << false << quint64(7);
    QTest::newRow("FileName undecodable")
        << "7" << start << undecodable << path << false << quint64(7);
    QTest::newRow("Path undecodable") << "7" << start << name << undecodable << false << quint64(7);
    QTest::newRow("FileName NULL") << "7" << start << "NULL" << path << false << quint64(7);
    // An empty file name is unusable, the same as a NULL one.
    QTest::newRow("FileName empty") << "7" << start << "''" << path << false << quint64(7);
}

void tst_VideoArchiveClient::usable()
{
    QFETCH(QString, id);
    QFETCH(QString, start);
    QFETCH(QString, fileName);
    QFETCH(QString, path);
    QFETCH(bool, usable);
    QFETCH(quint64, recordId);
    // Values are spliced into the SQL as literals, so a data row can supply NULL, a cast or quoted
    // text.
    const QString file = makeArchive({
        QStringLiteral("INSERT INTO VideoArchive VALUES (1, %1, 0, 0, 0, 0)").arg(path),
        QStringLiteral("INSERT INTO Cameras VALUES (1, 'Gate', '')"),
        QStringLiteral("INSERT INTO VideoEvents VALUES (%1, %2, 45382.6, %3, 10, 1, 1, NULL)")
            .arg(id, start, fileName),
    });
    QVERIFY(!file.isEmpty());
    VideoArchiveClient client(file);

    QVector<VideoEventRecord> events;
    QCOMPARE(client.selectEvents(events, QString()), 0);

    QCOMPARE(events.size(), 1);
    QCOMPARE(events.at(0).usable, usable);
    QCOMPARE(events.at(0).id, recordId);
}

void tst_VideoArchiveClient::selectFolders()
{
    // The first folder ID exceeds 32 bits, and the second row has NULL in every numeric column.
    const QString file = makeArchive({
        "INSERT INTO VideoArchive VALUES (4294967299, 'D:\\Video\\', 2, 17, 45000.125, -4)",
        "INSERT INTO VideoArchive VALUES (2, 'E:\\Video\\', NULL, NULL, NULL, NULL)",
    });
    VideoArchiveClient client(file);
    m_log->clear();

    // A stale record in the caller's vector is replaced, not kept.
    QVector<ArchiveFolderRecord> folders(1);
    folders[0].path = QStringLiteral("stale");
    // The condition has no leading space; the logged statement shows that the client inserts one.
    QCOMPARE(client.selectFolders(folders, QStringLiteral("ORDER BY ID DESC")), 0);

    QCOMPARE(m_log->entries(),
             QStringList{"DEBUG|SQLiteClient::select SELECT ID,Path,ObjType,GIndex,CreateTime,"
                         "Param FROM VideoArchive ORDER BY ID DESC"});
    QCOMPARE(folders.size(), 2);
    // The ID is carried cut to 32 bits, the date number unconverted.
    QCOMPARE(folders.at(0).id, 3);
    QCOMPARE(folders.at(0).path, QStringLiteral("D:\\Video\\"));
    QCOMPARE(folders.at(0).objType, 2);
    QCOMPARE(folders.at(0).gIndex, 17);
    QCOMPARE(folders.at(0).param, -4);
    QCOMPARE(folders.at(0).createTime, 45000.125);
    QCOMPARE(folders.at(1).id, 2);
    // NULL numbers read as 0 and 0.0.
    QCOMPARE(folders.at(1).objType, 0);
    QCOMPARE(folders.at(1).createTime, 0.0);
}

void tst_VideoArchiveClient::boundValues_data()
{
    QTest::addColumn<bool>("events");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QStringList>("ids");

    // Each ? is bound from values in order, so nothing from the data rows is spliced into the SQL
    // text.
    const QString byFolder = QStringLiteral(
        " WHERE VideoEvents.GIndex=? AND VideoArchive.Path=? AND StartTime<? AND ProtectedRec "
        "IS NULL");
    // Patterns come from likePrefixPattern with ! as the escape character. The expected IDs show
    // that %, _ and ! in a root match only themselves, as a prefix.
    const QString eventsByRoot =
        QStringLiteral(" WHERE Path LIKE ? ESCAPE '!' AND ProtectedRec IS NULL ORDER BY StartTime");
    const QString foldersByRoot = QStringLiteral("WHERE Path LIKE ? ESCAPE '!'");

    // Folder 1 holds a quote; recording 11 there is protected, so only 10 comes back.
    QTest::newRow("folder holding a quote")
        << true << byFolder << QVariantList{1, "D:\\Cam'1\\", 45001.0} << QStringList{"10"};
    // Bound as one text, the quote and the OR clause are compared as part of the path, so no row
    // matches.
    QTest::newRow("folder text that tries to widen the condition")
        << true << byFolder << QVariantList{1, "D:\\Cam1\\' OR '1'='1", 45001.0} << QStringList();
    // StartTime<? is strict, and 45000.0 is below every recording's 45000.5.
    QTest::newRow("cut-off before every recording")
        << true << byFolder << QVariantList{1, "D:\\Cam1\\", 45000.0} << QStringList();
    QTest::newRow("recordings under a root holding %")
        << true << eventsByRoot << QVariantList{likePrefixPattern("E:\\50%\\")}
        << QStringList{"30"};
    // Folder 5 has _ where folder 6 has x, so only recording 50 matches.
    QTest::newRow("recordings under a root holding _")
        << true << eventsByRoot << QVariantList{likePrefixPattern("E:\\5_0\\")}
        << QStringList{"50"};
    QTest::newRow("folders under a root holding %")
        << false << foldersByRoot << QVariantList{likePrefixPattern("E:\\50%\\")}
        << QStringList{"3"};
    QTest::newRow("folders under a root holding _")
        << false << foldersByRoot << QVariantList{likePrefixPattern("E:\\5_0\\")}
        << QStringList{"5"};
    QTest::newRow("folders under a root holding the escape character")
        << false << foldersByRoot << QVariantList{likePrefixPattern("F:\\Hi!\\")}
        << QStringList{"8"};
}

void tst_VideoArchiveClient::boundValues()
{
    QFETCH(bool, events);
    QFETCH(QString, condition);
    QFETCH(QVariantList, values);
    QFETCH(QStringList, ids);
    const QString file = makeArchive({
        "INSERT INTO VideoArchive VALUES (1, 'D:\\Cam''1\\', 0, 1, 0, 0), "
        "(2, 'D:\\Cam1\\', 0, 1, 0, 0), (3, 'E:\\50%\\A\\', 0, 1, 0, 0), "
        "(4, 'E:\\500\\A\\', 0, 1, 0, 0), (5, 'E:\\5_0\\A\\', 0, 1, 0, 0), "
        "(6, 'E:\\5x0\\A\\', 0, 1, 0, 0), (8, 'F:\\Hi!\\', 0, 1, 0, 0), "
        "(9, 'F:\\Hi\\', 0, 1, 0, 0)",
        "INSERT INTO Cameras VALUES (1, 'Gate', '')",
        // One recording per folder (ID = 10 x folder), plus a protected one in folder 1.
        "INSERT INTO VideoEvents SELECT ID * 10, 45000.5, 45000.6, 'r.mp4', 1, 1, ID, NULL "
        "FROM VideoArchive",
        "INSERT INTO VideoEvents VALUES (11, 45000.25, 45000.3, 'p.mp4', 1, 1, 1, 1)",
    });
    VideoArchiveClient client(file);

    QStringList found;
    if (events) {
        QVector<VideoEventRecord> out;
        QCOMPARE(client.selectEvents(out, condition, values), 0);
        for (const VideoEventRecord& r : out) {
            found << QString::number(r.id);
        }
    } else {
        QVector<ArchiveFolderRecord> out;
        QCOMPARE(client.selectFolders(out, condition, values), 0);
        for (const ArchiveFolderRecord& r : out) {
            found << QString::number(r.id);
        }
    }
    QCOMPARE(found, ids);
    // No captured message may contain error, so a bad pattern or binding fails here even if the
    // IDs happen to match.
    QCOMPARE(m_log->messages().filter(QStringLiteral("error")), QStringList());
}

void tst_VideoArchiveClient::deleteEvent_data()
{
    QTest::addColumn<QStringList>("rows");  // VideoEvents rows as (ID, ProtectedRec)
    QTest::addColumn<quint64>("id");
    QTest::addColumn<int>("result");
    QTest::addColumn<QStringList>("remaining");
    QTest::addColumn<QString>("errorEntry");

    const QString noMatch = QStringLiteral(
        "ERROR|VideoArchiveClient deleteEvent ID 10: 0 rows matched, nothing deleted");
    // Success returns 0 and removes only the named row.
    QTest::newRow("unprotected, unique") << QStringList{"10, NULL", "11, NULL"} << quint64(10) << 0
                                         << QStringList{"11"} << QString();
    QTest::newRow("protected") << QStringList{"10, 1", "11, NULL"} << quint64(10) << -1
                               << QStringList{"10", "11"} << noMatch;
    // ProtectedRec IS NULL is false for 0 and for empty text, so these rows stay protected.
    QTest::newRow("protected by 0")
        << QStringList{"10, 0"} << quint64(10) << -1 << QStringList{"10"} << noMatch;
    QTest::newRow("protected by empty text")
        << QStringList{"10, ''"} << quint64(10) << -1 << QStringList{"10"} << noMatch;
    // The deletion is refused when more than one row holds the ID, and all of them stay.
    QTest::newRow("two rows share the ID")
        << QStringList{"10, NULL", "10, NULL", "11, NULL"} << quint64(10) << -1
        << QStringList{"10", "10", "11"}
        << "ERROR|VideoArchiveClient deleteEvent ID 10: 2 rows matched, nothing deleted";
    // A protected twin of the row: deleting the unprotected one would leave a protected row
    // naming a file that the deleter then removes.
    QTest::newRow("two rows share the ID, one protected")
        << QStringList{"10, NULL", "10, 1", "11, NULL"} << quint64(10) << -1
        << QStringList{"10", "10", "11"}
        << "ERROR|VideoArchiveClient deleteEvent ID 10: 2 rows matched, nothing deleted";
    QTest::newRow("no such row") << QStringList{"11, NULL"} << quint64(10) << -1
                                 << QStringList{"11"} << noMatch;
    // ID 0 is refused with its own message, and the row stored with ID 0 survives.
    QTest::newRow("ID 0 names no row")
        << QStringList{"0, NULL"} << quint64(0) << -1 << QStringList{"0"}
        << "ERROR|VideoArchiveClient deleteEvent ID 0 names no row, nothing deleted";
    // Beyond SQLite's integers: bound as a signed number it would name a negative ID.
    QTest::newRow("ID beyond 2^63 names no row")
        << QStringList{"-1, NULL"} << Q_UINT64_C(18446744073709551615) << -1 << QStringList{"-1"}
        << "ERROR|VideoArchiveClient deleteEvent ID 18446744073709551615 names no row, nothing "
           "deleted";
}

void tst_VideoArchiveClient::deleteEvent()
{
    QFETCH(QStringList, rows);
    QFETCH(quint64, id);
    QFETCH(int, result);
    QFETCH(QStringList, remaining);
    QFETCH(QString, errorEntry);
    QStringList inserts;
    // Each row text is split into its ID and ProtectedRec literals and spliced into a full
    // VideoEvents insert.
    for (const QString& row : rows) {
        const QStringList parts = row.split(QStringLiteral(", "));
        inserts << QStringLiteral(
                       "INSERT INTO VideoEvents VALUES (%1, 45000.5, 45000.6, 'r.mp4', "
                       "1, 1, 1, %2)")
                       .arg(parts.at(0), parts.at(1));
    }
    const QString file = makeArchive(inserts);
    QVERIFY(!file.isEmpty());
    VideoArchiveClient client(file);
    m_log->clear();

    VideoEventRecord record;
    record.id = id;
    // Only the ID is filled in, so deleteEvent must need nothing else from the record.
    QCOMPARE(client.deleteEvent(record), result);

    QCOMPARE(eventIds(file), remaining);
    const QStringList entries = m_log->entries();
    // At most one ERROR line, and it must be exactly the expected one.
    QCOMPARE(entries.filter(QStringLiteral("ERROR|")),
             errorEntry.isEmpty() ? QStringList() : QStringList{errorEntry});
    // Every ID 10 row, whatever the outcome, must log the DELETE; only these rows are checked for
    // it.
    if (id == 10) {
        QVERIFY(entries.contains("DEBUG|SQLiteClient::execute " + kDeleteStatement));
    }
    // The write lock is released either way: another connection can write at once.
    QCOMPARE(sqlfixture::run(
                 file, {"PRAGMA busy_timeout = 0", "INSERT INTO VideoEvents (ID) VALUES (99)"}),
             QString());
}

void tst_VideoArchiveClient::deleteWhileAnotherProcessWrites()
{
    // The tool is found on PATH; without it the test fails instead of skipping.
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    QVERIFY2(!sqlite3.isEmpty(),
             "the sqlite3 CLI is missing (scripts/install-deps.sh installs it)");
    const QString file =
        makeArchive({"INSERT INTO VideoEvents VALUES (10, 45000.5, 45000.6, 'r.mp4', 1, 1, 1, "
                     "NULL)"});
    VideoArchiveClient client(file);

    // Another process holds the write lock, as the recorder does while it writes.
    QProcess writer;
    writer.start(sqlite3, {file});
    QVERIFY2(writer.waitForStarted(), qPrintable(writer.errorString()));
    // .timeout 0 stops the tool from waiting on locks. BEGIN IMMEDIATE takes the write lock, and
    // the SELECT prints a marker once the lock is held.
    writer.write(".timeout 0\nBEGIN IMMEDIATE;\nSELECT 'locked';\n");
    QByteArray output;
    // Output is gathered until the marker arrives, for up to 10 seconds, so the deletion below
    // starts only while the lock is held.
    QTRY_VERIFY_WITH_TIMEOUT((output += writer.readAllStandardOutput()).contains("locked"), 10000);
    m_log->clear();

    QElapsedTimer waited;
    waited.start();
    VideoEventRecord record;
    record.id = 10;
    const int result = client.deleteEvent(record);
    const qint64 elapsed = waited.elapsed();

    // Rolled back only after deleteEvent returned, so the lock was held through the whole call.
    writer.write("ROLLBACK;\n.quit\n");
    writer.closeWriteChannel();
    QVERIFY(writer.waitForFinished(10000));

    QCOMPARE(result, -1);
    // It waited for the busy timeout instead of failing at once.
    QVERIFY2(elapsed >= 4000, qPrintable(QString::number(elapsed)));
    QCOMPARE(eventIds(file), QStringList{"10"});
    const QStringList errors = m_log->entries().filter(QStringLiteral("ERROR|"));
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.at(0).startsWith(
                 QStringLiteral("ERROR|SQLiteClient execute last error database is locked")),
             qPrintable(errors.at(0)));
    // The lock is met before the DELETE runs, so its debug line never appears.
    QVERIFY(!m_log->entries().contains("DEBUG|SQLiteClient::execute " + kDeleteStatement));
}

// In the recorder's journal mode a reader's open transaction lets the DELETE run but keeps the
// COMMIT from taking the file: the row must stay, and no transaction may be left open to swallow
// the next deletion or hold the recorder's write lock.
void tst_VideoArchiveClient::commitWhileAnotherProcessReads()
{
    const QString sqlite3 = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    QVERIFY2(!sqlite3.isEmpty(),
             "the sqlite3 CLI is missing (scripts/install-deps.sh installs it)");
    const QString file = makeArchive(
        {"PRAGMA journal_mode = DELETE",
         "INSERT INTO VideoEvents VALUES (10, 45000.5, 45000.6, 'a.mp4', 1, 1, 1, NULL)",
         "INSERT INTO VideoEvents VALUES (11, 45000.5, 45000.6, 'b.mp4', 1, 1, 1, NULL)"});
    QVERIFY(!file.isEmpty());
    VideoArchiveClient client(file);

    QProcess reader;
    reader.start(sqlite3, {file});
    QVERIFY2(reader.waitForStarted(), qPrintable(reader.errorString()));
    // BEGIN plus a SELECT keeps a shared lock until the COMMIT sent after the deletion; the text
    // reading 2 confirms both rows were seen.
    reader.write("BEGIN;\nSELECT 'reading ' || COUNT(*) FROM VideoEvents;\n");
    QByteArray output;
    QTRY_VERIFY_WITH_TIMEOUT((output += reader.readAllStandardOutput()).contains("reading 2"),
                             10000);
    m_log->clear();

    VideoEventRecord record;
    record.id = 10;
    const int result = client.deleteEvent(record);

    reader.write("COMMIT;\n.quit\n");
    reader.closeWriteChannel();
    QVERIFY(reader.waitForFinished(10000));

    QCOMPARE(result, -1);
    // Row 10 is still there because the failed COMMIT did not take effect.
    QCOMPARE(eventIds(file), (QStringList{"10", "11"}));
    QVERIFY2(
        !m_log->entries().filter(QStringLiteral("ERROR|SQLiteClient execute last error")).isEmpty(),
        qPrintable(m_log->entries().join(QLatin1Char('\n'))));
    // Nothing of the failed deletion lingers: another connection writes at once, and the next
    // deletion commits on its own.
    QCOMPARE(sqlfixture::run(
                 file, {"PRAGMA busy_timeout = 0", "INSERT INTO VideoEvents (ID) VALUES (99)"}),
             QString());
    // Deleting 11 on its own shows that the failed attempt left no open transaction; row 99 came
    // from the other connection.
    record.id = 11;
    QCOMPARE(client.deleteEvent(record), 0);
    QCOMPARE(eventIds(file), (QStringList{"10", "99"}));
}

QTEST_GUILESS_MAIN(tst_VideoArchiveClient)
#include "tst_videoarchiveclient.moc"
