/*
 * Qt Test suite that fixes the exact bytes zv_util::Log writes: line layout, labels, thread
 * column, folding of repeats, truncation, date blocks, path handling and file locking. init()
 * gives each test a fresh temporary directory and a hand-set TestClock, and cleanup() removes them
 * again. A test opens a Log on a file in that directory, sets the clock before each write and lets
 * the Log leave its scope, which writes the closing entry. Only then is the file read back and
 * compared with the builders from logtestsupport.h. Worker supplies a second thread where the
 * thread column matters, and the last tests cover the global log functions and LogCapture.
 */
#include "common/logcapture.h"
#include "logtestsupport.h"
#include "platform/process.h"
#include "zv_util/log.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using zv_util::Log;

namespace {

// Runs functions on one thread of its own, one at a time, waiting for each.
class Worker
{
public:
    // The context object is moved before the thread starts, so every call queued on m_context runs
    // in m_thread's event loop and never on the caller's thread.
    Worker()
    {
        m_context.moveToThread(&m_thread);
        m_thread.start();
    }
    // Stops the event loop and waits until the thread has finished, so the thread is no longer
    // running when the members are destroyed.
    ~Worker()
    {
        m_thread.quit();
        m_thread.wait();
    }
    template <typename F>
    void run(F f)
    {
        // BlockingQueuedConnection makes the caller wait until f has returned on the worker
        // thread. Writes from the two threads therefore never overlap and happen in the order the
        // test gives them, and lambdas may capture locals by reference. Calling run from the
        // worker thread itself would deadlock.
        QMetaObject::invokeMethod(&m_context, f, Qt::BlockingQueuedConnection);
    }

private:
    QThread m_thread;
    QObject m_context;
};

}  // namespace

// One test object runs every slot in turn, so the members below are shared by all tests and are
// rebuilt by init() for each one.
class tst_Log : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls init() before and cleanup() after every test function, including every data
    // row.
    void init();
    void cleanup();

    void scriptedFile();
    void labels_data();
    void labels();
    void threadColumn_data();
    void threadColumn();
    void twoThreadsNeverFold();
    void repeats_data();
    void repeats();
    void truncation_data();
    void truncation();
    void openAdjustsPath_data();
    void openAdjustsPath();
    void openSamePathAgain();
    void failedOpenKeepsCurrentFile();
    void emptyPath();
    void secondWriterIsKeptOut();
    void switchingFiles();
    void dateBlock_data();
    void dateBlock();
    void dateBlockAfterEmptyText();
    void repeatAcrossMidnight();
    void weekdayNames();
    void dateChangeHandler();
    void handlerClosingTheLogDropsTheEntry();
    void setLevel();
    void concurrentWriters();
    void globalFunctions();
    void captureReadsEntriesBack();

private:
    // Names may contain a subfolder, as in "my.logs/x"; the result is always inside the current
    // test's temporary directory.
    QString path(const QString& name) const { return QDir(m_dir->path()).filePath(name); }

    std::unique_ptr<QTemporaryDir> m_dir;
    // Held by pointer so that each test starts at m_start and a test can switch back to the real
    // clock by resetting it.
    std::unique_ptr<TestClock> m_clock;
    const QDateTime m_start = at(2019, 6, 4, 13, 42, 50, 120);  // a Tuesday
    // Captured when the test object is built, on the thread that also runs the slots, so it
    // matches the column of entries written directly by a test.
    const quint32 m_self = platform::currentThreadId();
};

void tst_Log::init()
{
    // The directory and all the log files in it are removed when cleanup() resets the pointer.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    // From here on every timestamp the log writes comes from m_clock, so the expected bytes can be
    // built from the same QDateTime values.
    m_clock = std::make_unique<TestClock>(m_start);
}

void tst_Log::cleanup()
{
    // The clock goes first so the platform clock is restored before the files are deleted.
    // Resetting a pointer that a test has already emptied does nothing.
    m_clock.reset();
    m_dir.reset();
}

// One session spelled out byte by byte: the opening block, the first entry directly
// below it, later entries each starting a new line, an empty text (the next entry
// follows on the same line), a text ending in a line feed (an empty line follows),
// a line feed inside a text, an entry above the level, the closing entry, and a
// second session appended to the same file.
void tst_Log::scriptedFile()
{
    const QString file = path("session.log");
    const QByteArray name = file.toLocal8Bit();
    const QByteArray self = expect::column(m_self);
    // Ninety-nine dashes and CR LF, the same bytes that expect::separator() builds.
    const QByteArray sep = QByteArray(99, '-') + "\r\n";
    {
        // Level 3: entries whose level is above 3 are dropped, so the level-4 write below leaves
        // no trace in the expected bytes.
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        // Each clock change gives the next entry its own timestamp; the two opening entries keep
        // m_start, 120 ms.
        m_clock->set(at(2019, 6, 4, 13, 42, 50, 125));
        log.write(3, "Service has been created");
        m_clock->set(at(2019, 6, 4, 13, 42, 50, 130));
        // An empty text writes only the head, and the next entry starts right after it on the same
        // line, with no CR LF between them.
        log.write(3, "");
        m_clock->set(at(2019, 6, 4, 13, 42, 50, 140));
        // ERROR label, and a blank thread column, because the previous entry came from the same
        // thread.
        log.write(1, "next to the empty one");
        m_clock->set(at(2019, 6, 4, 13, 42, 50, 150));
        // The trailing LF is written as CR LF; the next entry adds its own line break, which
        // leaves an empty line.
        log.write(3, "ends in a line feed\n");
        log.write(4, "above the level");
        // Two milliseconds are printed as "002", always three digits.
        m_clock->set(at(2019, 6, 4, 13, 42, 51, 2));
        log.write(2, "after an empty line");
        // Level 0 is FATAL; the LF inside the text becomes CR LF as well.
        log.write(0, "two\nlines");

        // Entries up to level 3 are on disk before the file is closed.
        const QByteArray beforeClose = readFile(file);
        // Each entry starts with the previous entry's line break, so before closing the file ends
        // right after the last text; the final CR LF only arrives with the closing entry.
        QVERIFY(beforeClose.endsWith("| two\r\nlines"));

        m_clock->set(at(2019, 6, 4, 13, 42, 55, 310));
        QVERIFY(log.close());
        // Nothing is open any more, so a second close reports false.
        QVERIFY(!log.close());
    }
    // The opening block is spelled out as fixed bytes rather than built with expect::openingBlock,
    // so this test does not depend on that builder.
    const QByteArray firstSession = sep +
                                    "\xcd\xe0\xf7\xe0\xeb\xee \xf1\xe5\xf1\xf1\xe8\xe8 \xe2"
                                    " 4.06.2019 13:42:50 (\xc2\xf2\xee\xf0\xed\xe8\xea)\r\n" +
                                    sep + "(13:42:50:120) " + self +
                                    "     | Open log file: " + name +
                                    "\r\n(13:42:50:120)       |     | Using log level: 3"
                                    "\r\n(13:42:50:125)       |     | Service has been created"
                                    "\r\n(13:42:50:130)       |     | "
                                    "(13:42:50:140)       |ERROR| next to the empty one"
                                    "\r\n(13:42:50:150)       |     | ends in a line feed\r\n"
                                    "\r\n(13:42:51:002)       |WARNI| after an empty line"
                                    "\r\n(13:42:51:002)       |FATAL| two\r\nlines"
                                    "\r\n(13:42:55:310)       |     | Close log file: " +
                                    name + "\r\n";
    // On a mismatch COMPARE_BYTES reports the first differing offset together with escaped context
    // from both sides.
    COMPARE_BYTES(readFile(file), firstSession);

    // Reopening appends: the first session stays as it was.
    const QDateTime later = at(2019, 6, 4, 14, 0, 0, 0);
    // Same day, one session later, so reopening writes only a new opening block and no date block.
    m_clock->set(later);
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
    }
    // The second session starts directly after the first session's closing CR LF, and its first
    // entry shows the thread again.
    COMPARE_BYTES(readFile(file),
                  firstSession + expect::opened(file, later, m_self) + expect::closed(file, later));
}

void tst_Log::labels_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QByteArray>("label");
    // Levels 0 to 5 map to five-character labels, with WARNING cut to "WARNI"; information and any
    // level outside the table, such as 6 or -1, print five blanks.
    QTest::newRow("fatal") << 0 << QByteArray("FATAL");
    QTest::newRow("error") << 1 << QByteArray("ERROR");
    QTest::newRow("warning cut to five") << 2 << QByteArray("WARNI");
    QTest::newRow("information") << 3 << QByteArray("     ");
    QTest::newRow("debug") << 4 << QByteArray("DEBUG");
    QTest::newRow("trace") << 5 << QByteArray("TRACE");
    QTest::newRow("above the table") << 6 << QByteArray("     ");
    QTest::newRow("negative") << -1 << QByteArray("     ");
}

void tst_Log::labels()
{
    QFETCH(int, level);
    QFETCH(QByteArray, label);
    const QString file = path("labels.log");
    {
        // Level 9 lets every row through, including 6; the write at level 10 checks that the limit
        // really is 9.
        Log log(9);
        QVERIFY(log.open(file.toStdWString()));
        log.write(level, "labelled");
        log.write(10, "above the log's level");
    }
    // The expected file announces level 9 in its opening entries, and the labelled entry has a
    // blank thread column because it follows them from the same thread.
    COMPARE_BYTES(readFile(file), expect::opened(file, m_start, m_self, 9) + "\r\n" +
                                      expect::head(m_start, expect::sameThread, label) +
                                      "labelled" + expect::closed(file, m_start));
}

void tst_Log::threadColumn_data()
{
    QTest::addColumn<quint32>("id");
    QTest::addColumn<QByteArray>("column");
    // Ids of up to six digits are right-justified in six places; longer ids keep their last five
    // digits behind "~", so 1000000 gives "~00000" and 4194304 gives "~94304".
    QTest::newRow("one digit") << 7u << QByteArray("     7|");
    QTest::newRow("six digits") << 999999u << QByteArray("999999|");
    QTest::newRow("seven digits") << 1000000u << QByteArray("~00000|");
    QTest::newRow("largest linux id") << 4194304u << QByteArray("~94304|");
}

void tst_Log::threadColumn()
{
    QFETCH(quint32, id);
    QFETCH(QByteArray, column);
    // The column text is checked on its own, without writing a file.
    QCOMPARE(QByteArray::fromStdString(zv_util::threadColumnText(id)), column);
}

// The same text from two threads in turn is never folded, and each entry shows its
// thread because it differs from the previous entry's.
void tst_Log::twoThreadsNeverFold()
{
    const QString file = path("threads.log");
    Worker worker;
    quint32 other = 0;
    worker.run([&] { other = platform::currentThreadId(); });
    // A zero or equal id would make every column look alike and the test would prove nothing.
    QVERIFY(other != 0 && other != m_self);
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        log.write(3, "same");
        // log is captured by reference; this is sound because run() returns only after the write
        // has finished.
        worker.run([&] { log.write(3, "same"); });
        log.write(3, "same");
        worker.run([&] { log.write(3, "same"); });
        log.write(3, "end");
    }
    // The first "same" shows a blank column because it follows the opening entries from the same
    // thread; every later entry switches thread and therefore shows its id.
    const QByteArray entries = "\r\n" + expect::head(m_start, expect::sameThread) + "same" +
                               "\r\n" + expect::head(m_start, expect::column(other)) + "same" +
                               "\r\n" + expect::head(m_start, expect::column(m_self)) + "same" +
                               "\r\n" + expect::head(m_start, expect::column(other)) + "same" +
                               "\r\n" + expect::head(m_start, expect::column(m_self)) + "end";
    COMPARE_BYTES(readFile(file),
                  expect::opened(file, m_start, m_self) + entries + expect::closed(file, m_start));
}

void tst_Log::repeats_data()
{
    QTest::addColumn<QList<int>>("offsets");  // ms after the first "same", one per write
    QTest::addColumn<QByteArray>("marks");

    // A repeat's timer starts at the first repeat, and each later repeat adds one mark measured
    // from that start or from the last mark: "+" for an hour or more, "*" for a minute or more,
    // "." for a second or more, nothing for less. With {0,500,1499,1500,2499,2500} the timer
    // starts at 500, 1500 is 1000 ms later and marks, 2499 is 999 ms after that mark, and 2500
    // marks again.
    QTest::newRow("three within a second") << QList<int>{0, 300, 999} << QByteArray();
    QTest::newRow("first repeat only starts the clock") << QList<int>{0, 5000} << QByteArray();
    QTest::newRow("a dot per second, from the last mark")
        << QList<int>{0, 500, 1499, 1500, 2499, 2500} << QByteArray("..");
    QTest::newRow("just under a minute") << QList<int>{0, 0, 59999} << QByteArray(".");
    QTest::newRow("a minute") << QList<int>{0, 0, 60000} << QByteArray("*");
    QTest::newRow("an hour") << QList<int>{0, 0, 3600000} << QByteArray("+");
    // Timer starts at 0; 1000 gives "."; 61000 is 60000 ms after that mark and gives "*"; 3661000
    // is 3600000 ms later and gives "+".
    QTest::newRow("each measured from the previous mark")
        << QList<int>{0, 0, 1000, 61000, 3661000} << QByteArray(".*+");
}

void tst_Log::repeats()
{
    QFETCH(QList<int>, offsets);
    QFETCH(QByteArray, marks);
    const QString file = path("repeats.log");
    // One second after opening, so the first "same" has a timestamp of its own; repeats add no
    // head, only marks.
    const QDateTime first = m_start.addSecs(1);
    // One millisecond after the last repeat, so "different" and the closing entry carry a distinct
    // time.
    const QDateTime end = first.addMSecs(offsets.last() + 1);
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        for (int offset : offsets) {
            m_clock->set(first.addMSecs(offset));
            log.write(3, "same");
        }
        m_clock->set(end);
        log.write(3, "different");
    }
    // The marks stay on the line of the first "same". The next different entry first writes the
    // repeat count, which counts writes after the first, and then an empty line.
    const QByteArray body = "\r\n" + expect::head(first, expect::sameThread) + "same" + marks +
                            "\r\n... message repeated " + QByteArray::number(offsets.size() - 1) +
                            " times\r\n" + "\r\n" + expect::head(end, expect::sameThread) +
                            "different";
    COMPARE_BYTES(readFile(file),
                  expect::opened(file, m_start, m_self) + body + expect::closed(file, end));
}

void tst_Log::truncation_data()
{
    QTest::addColumn<int>("length");
    // A text of 4096 characters or more keeps 4081 characters plus the 14 of "...<TRUNCATED>",
    // which is 4095 in all, the longest text written whole.
    QTest::addColumn<int>("kept");  // characters kept before "...<TRUNCATED>"; -1: whole
    QTest::newRow("4095 fits") << 4095 << -1;
    QTest::newRow("4096 is cut") << 4096 << 4081;
    QTest::newRow("far longer") << 10000 << 4081;
}

void tst_Log::truncation()
{
    QFETCH(int, length);
    QFETCH(int, kept);
    // Letters cycling a to z make any shifted or dropped character show in the comparison.
    QByteArray text(length, '\0');
    for (int i = 0; i < length; ++i)
        text[i] = static_cast<char>('a' + i % 26);
    const QString file = path("long.log");
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        // The limit applies to the formatted text, here one "%s" argument.
        log.log(3, "%s", text.constData());
    }
    const QByteArray written = kept < 0 ? text : text.left(kept) + "...<TRUNCATED>";
    COMPARE_BYTES(readFile(file), expect::opened(file, m_start, m_self) + "\r\n" +
                                      expect::head(m_start, expect::sameThread) + written +
                                      expect::closed(file, m_start));
}

void tst_Log::openAdjustsPath_data()
{
    QTest::addColumn<QString>("given");
    QTest::addColumn<QString>("opened");
    // ".log" is appended unless it is already there, and the check is case-sensitive, so
    // "upper.LOG" gets a second extension. The last row keeps a path whose folder name contains
    // ".log", so the file x is created inside my.logs without an extension.
    QTest::newRow("no extension") << "plain"
                                  << "plain.log";
    QTest::newRow("other extension") << "plain.txt"
                                     << "plain.txt.log";
    QTest::newRow("upper-case extension") << "upper.LOG"
                                          << "upper.LOG.log";
    QTest::newRow("already .log") << "done.log"
                                  << "done.log";
    QTest::newRow(".log inside a folder name") << "my.logs/x"
                                               << "my.logs/x";
}

void tst_Log::openAdjustsPath()
{
    QFETCH(QString, given);
    QFETCH(QString, opened);
    // Needed for the last row; mkpath also succeeds when the folder already exists.
    QVERIFY(QDir(m_dir->path()).mkpath("my.logs"));
    Log log(3);
    QVERIFY(log.open(path(given).toStdWString()));
    // fileName() returns the adjusted path, not the one that was passed in.
    QCOMPARE(QString::fromStdWString(log.fileName()), path(opened));
    // The file is read while the log is still open; the opening entries are already on disk.
    COMPARE_BYTES(readFile(path(opened)), expect::opened(path(opened), m_start, m_self));
}

void tst_Log::openSamePathAgain()
{
    const QString file = path("again.log");
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        // The adjusted path names the file that is already open: open succeeds, writes a warning
        // and adds no new opening block.
        QVERIFY(log.open(path("again").toStdWString()));  // the same file once adjusted
        QCOMPARE(QString::fromStdWString(log.fileName()), file);
    }
    COMPARE_BYTES(readFile(file), expect::opened(file, m_start, m_self) + "\r\n" +
                                      expect::head(m_start, expect::sameThread, "WARNI") +
                                      "Log file already open (" + file.toLocal8Bit() + ")" +
                                      expect::closed(file, m_start));
}

void tst_Log::failedOpenKeepsCurrentFile()
{
    const QString file = path("kept.log");
    const QString unreachable = path("no such folder/other.log");
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        // The failed open leaves the current file open and records the attempted path there as an
        // ERROR entry.
        QVERIFY(!log.open(unreachable.toStdWString()));
        QCOMPARE(QString::fromStdWString(log.fileName()), file);
        log.write(3, "still here");
    }
    COMPARE_BYTES(readFile(file), expect::opened(file, m_start, m_self) + "\r\n" +
                                      expect::head(m_start, expect::sameThread, "ERROR") +
                                      "File isn't opened (" + unreachable.toLocal8Bit() + ")" +
                                      "\r\n" + expect::head(m_start, expect::sameThread) +
                                      "still here" + expect::closed(file, m_start));
}

void tst_Log::emptyPath()
{
    const QString file = path("current.log");
    Log log(3);
    QVERIFY(log.open(std::wstring()));  // nothing open: succeeds and opens nothing
    QVERIFY(log.fileName().empty());
    // Opening an empty path creates no file at all.
    QVERIFY(QDir(m_dir->path()).isEmpty());
    QVERIFY(!log.close());

    QVERIFY(log.open(file.toStdWString()));
    QVERIFY(!log.open(std::wstring()));  // a file is open: an empty path cannot be opened
    QCOMPARE(QString::fromStdWString(log.fileName()), file);
    // Flushes before the file is read while the log is still open; the last entry has no line end
    // yet because nothing has followed it.
    log.flush();
    COMPARE_BYTES(readFile(file), expect::opened(file, m_start, m_self) + "\r\n" +
                                      expect::head(m_start, expect::sameThread, "ERROR") +
                                      "File isn't opened ()");
}

// Another writer is kept out while the log holds the file: another Log in this process
// and another process (util-linux flock(1), which honours the same advisory lock).
void tst_Log::secondWriterIsKeptOut()
{
    const QString file = path("shared.log");
    // Empty when flock is not on the PATH; the checks against another process then run only as a
    // skip.
    const QString flockTool = QStandardPaths::findExecutable("flock");
    auto otherProcessCanLock = [&] {
        // With -n, flock fails at once instead of waiting while the lock is held; exit code 0
        // means it took the lock and ran true.
        return QProcess::execute(flockTool, {"-n", file, "true"}) == 0;
    };

    Log first(3);
    QVERIFY(first.open(file.toStdWString()));
    Log second(3);
    // A second Log in the same process cannot open a file that the first one holds, and it is left
    // with no file.
    QVERIFY(!second.open(file.toStdWString()));
    QVERIFY(second.fileName().empty());
    if (!flockTool.isEmpty())
        QVERIFY(!otherProcessCanLock());

    QVERIFY(first.close());
    // Closing releases the lock, so the same path can now be opened by the other Log.
    QVERIFY(second.open(file.toStdWString()));
    QVERIFY(second.close());
    if (flockTool.isEmpty())
        QSKIP("flock(1) not found: the other-process case was not run");
    QVERIFY(otherProcessCanLock());
}

// Switching files closes the old one with its closing entry; the new one starts with
// its own opening block and shows the thread again.
void tst_Log::switchingFiles()
{
    const QString a = path("a.log");
    const QString b = path("b.log");
    const QDateTime later = m_start.addSecs(5);
    {
        Log log(3);
        QVERIFY(log.open(a.toStdWString()));
        log.write(3, "in a");
        m_clock->set(later);
        // Opening another file while one is open closes the old one, with its closing entry
        // stamped at the current clock time.
        QVERIFY(log.open(b.toStdWString()));
        QCOMPARE(QString::fromStdWString(log.fileName()), b);
        log.write(3, "in b");
    }
    COMPARE_BYTES(readFile(a), expect::opened(a, m_start, m_self) + "\r\n" +
                                   expect::head(m_start, expect::sameThread) + "in a" +
                                   expect::closed(a, later));
    COMPARE_BYTES(readFile(b), expect::opened(b, later, m_self) + "\r\n" +
                                   expect::head(later, expect::sameThread) + "in b" +
                                   expect::closed(b, later));
}

void tst_Log::dateBlock_data()
{
    QTest::addColumn<QDateTime>("before");
    QTest::addColumn<QByteArray>("lastText");
    QTest::addColumn<QDateTime>("after");
    QTest::addColumn<bool>("lineEnded");  // the last text ends its own line

    // The first three rows change only the day, only the month or only the year; any change of the
    // date starts a block.
    QTest::newRow("next day") << at(2019, 6, 4, 23, 59, 59, 500) << QByteArray("late")
                              << at(2019, 6, 5, 0, 0, 0, 100) << false;
    QTest::newRow("same day number, next month")
        << at(2019, 6, 4, 12, 0, 0) << QByteArray("late") << at(2019, 7, 4, 12, 0, 0) << false;
    QTest::newRow("same date, next year")
        << at(2019, 6, 4, 12, 0, 0) << QByteArray("late") << at(2020, 6, 4, 12, 0, 0) << false;
    QTest::newRow("text ending in a line feed")
        << at(2019, 12, 31, 23, 59, 59) << QByteArray("late\n") << at(2020, 1, 1, 0, 0, 1) << true;
}

// The first entry of a new day follows a date block, separated from it by an empty line;
// the block ends the last line unless the text did so itself.
void tst_Log::dateBlock()
{
    QFETCH(QDateTime, before);
    QFETCH(QByteArray, lastText);
    QFETCH(QDateTime, after);
    QFETCH(bool, lineEnded);
    const QString file = path("days.log");
    // Set before open, so the opening block and the first entry use `before`, and no date block is
    // written at open.
    m_clock->set(before);
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        log.write(3, lastText.constData());
        m_clock->set(after);
        log.write(3, "next day");
        // Only the first entry of a new day gets the block; "same day" follows it normally.
        log.write(3, "same day");
    }
    QByteArray written = lastText;
    // The log writes each LF of a text as CR LF.
    written.replace("\n", "\r\n");
    COMPARE_BYTES(
        readFile(file),
        expect::opened(file, before, m_self) + "\r\n" + expect::head(before, expect::sameThread) +
            written + (lineEnded ? "" : "\r\n") + expect::dateBlock(after.date()) + "\r\n" +
            expect::head(after, expect::sameThread) + "next day" + "\r\n" +
            expect::head(after, expect::sameThread) + "same day" + expect::closed(file, after));
}

// After an empty text the block starts on the entry's line, and the next entry follows the
// block directly.
void tst_Log::dateBlockAfterEmptyText()
{
    const QString file = path("empty.log");
    const QDateTime after = at(2019, 6, 5, 0, 0, 1);
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        log.write(3, "");
        m_clock->set(after);
        log.write(3, "next day");
    }
    // No line break comes before the block after an empty text, and none comes after it either:
    // the head of the next entry follows the closing separator directly.
    COMPARE_BYTES(readFile(file), expect::opened(file, m_start, m_self) + "\r\n" +
                                      expect::head(m_start, expect::sameThread) +
                                      expect::dateBlock(after.date()) +
                                      expect::head(after, expect::sameThread) + "next day" +
                                      expect::closed(file, after));
}

// A repeat that is the first entry of a new day still gets the block, and its mark counts
// the time across midnight.
void tst_Log::repeatAcrossMidnight()
{
    const QString file = path("midnight.log");
    const QDateTime late = at(2019, 6, 4, 23, 59, 59, 0);
    const QDateTime early = at(2019, 6, 5, 0, 0, 0, 600);
    m_clock->set(late);
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        log.write(3, "same");
        // The first repeat: the count becomes 1 and the repeat timer starts at 23:59:59.500.
        m_clock->set(late.addMSecs(500));
        log.write(3, "same");  // starts the repeat clock
        m_clock->set(early);
        log.write(3, "same");  // 1.1 s later, on the next day
        log.write(3, "end");
    }
    // The date block comes before the repeat's mark, on the line after "same"; 23:59:59.500 to
    // 00:00:00.600 is 1100 ms, which gives one ".".
    COMPARE_BYTES(readFile(file), expect::opened(file, late, m_self) + "\r\n" +
                                      expect::head(late, expect::sameThread) + "same" + "\r\n" +
                                      expect::dateBlock(early.date()) + "." +
                                      "\r\n... message repeated 2 times\r\n" + "\r\n" +
                                      expect::head(early, expect::sameThread) + "end" +
                                      expect::closed(file, early));
}

// The seven weekday names, as Windows-1251 bytes, in date blocks and the opening block.
void tst_Log::weekdayNames()
{
    const QString file = path("week.log");
    m_clock->set(at(2019, 6, 1, 12, 0, 0));  // a Saturday
    Log log(3);
    QVERIFY(log.open(file.toStdWString()));
    // Each write falls on a new day, so each of the seven writes produces a date block with a
    // different weekday.
    for (int day = 2; day <= 8; ++day) {
        m_clock->set(at(2019, 6, day, 12, 0, 0));
        log.write(3, "noon");
    }
    log.flush();
    const QByteArray content = readFile(file);
    const QByteArray sep = QByteArray(99, '-') + "\r\n";
    const QList<QByteArray> lines = {
        "02.06.2019 \xe3. (\xc2\xee\xf1\xea\xf0\xe5\xf1\xe5\xed\xfc\xe5)\r\n",
        "03.06.2019 \xe3. (\xcf\xee\xed\xe5\xe4\xe5\xeb\xfc\xed\xe8\xea)\r\n",
        "04.06.2019 \xe3. (\xc2\xf2\xee\xf0\xed\xe8\xea)\r\n",
        "05.06.2019 \xe3. (\xd1\xf0\xe5\xe4\xe0)\r\n",
        "06.06.2019 \xe3. (\xd7\xe5\xf2\xe2\xe5\xf0\xe3)\r\n",
        "07.06.2019 \xe3. (\xcf\xff\xf2\xed\xe8\xf6\xe0)\r\n",
        "08.06.2019 \xe3. (\xd1\xf3\xe1\xe1\xee\xf2\xe0)\r\n",
    };
    int from = 0;
    for (const QByteArray& line : lines) {
        // Searching from just past the previous match requires the blocks to appear in date order.
        const int found = content.indexOf(sep + line + sep, from);
        QVERIFY2(found >= 0, line.constData());
        from = found + 1;
    }
    // The opening block uses the weekday of the day the file was opened.
    QVERIFY(content.startsWith(sep + "\xcd\xe0\xf7\xe0\xeb\xee \xf1\xe5\xf1\xf1\xe8\xe8 \xe2"
                                     " 1.06.2019 12:00:00 (\xd1\xf3\xe1\xe1\xee\xf2\xe0)\r\n"));
}

// The handler runs once, for the first entry of the new day, after the date block, with
// the log and the entry's time, and may write entries itself.
void tst_Log::dateChangeHandler()
{
    const QString file = path("handler.log");
    const QDateTime late = at(2019, 6, 4, 23, 59, 59, 0);
    const QDateTime early = at(2019, 6, 5, 0, 0, 0, 600);
    m_clock->set(late);
    QList<QDateTime> calls;
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        // setDateChangeHandler returns the handler it replaces, which is empty the first time.
        Log::DateChangeHandler none = log.setDateChangeHandler([&](Log& changed,
                                                                   const platform::SystemTime& t) {
            QCOMPARE(&changed, &log);
            calls.append(at(t.year, t.month, t.day, t.hour, t.minute, t.second, t.milliseconds));
            // The handler's own entry is written after the date block and before the entry that
            // triggered the handler, and it does not trigger the handler again.
            changed.write(3, "from the handler");
        });
        QVERIFY(none.empty());
        log.write(3, "late");
        m_clock->set(early);
        log.write(3, "early");
        log.write(3, "later");
        // Setting an empty handler hands back the one set above, so the result is not empty.
        QVERIFY(!log.setDateChangeHandler(Log::DateChangeHandler()).empty());
    }
    // Exactly one call, carrying the time of the first entry of the new day.
    QCOMPARE(calls, QList<QDateTime>{early});
    COMPARE_BYTES(readFile(file), expect::opened(file, late, m_self) + "\r\n" +
                                      expect::head(late, expect::sameThread) + "late" + "\r\n" +
                                      expect::dateBlock(early.date()) + "\r\n" +
                                      expect::head(early, expect::sameThread) + "from the handler" +
                                      "\r\n" + expect::head(early, expect::sameThread) + "early" +
                                      "\r\n" + expect::head(early, expect::sameThread) + "later" +
                                      expect::closed(file, early));
}

void tst_Log::handlerClosingTheLogDropsTheEntry()
{
    const QString file = path("closed.log");
    const QDateTime early = at(2019, 6, 5, 0, 0, 0, 600);
    Log log(3);
    QVERIFY(log.open(file.toStdWString()));
    // The handler closes the log in the middle of a write, once the date block is already on disk.
    log.setDateChangeHandler([](Log& changed, const platform::SystemTime&) { changed.close(); });
    m_clock->set(early);
    log.write(3, "dropped");
    // The entry is dropped: the date block is followed directly by the closing entry, and no file
    // stays open.
    QVERIFY(log.fileName().empty());
    COMPARE_BYTES(readFile(file), expect::opened(file, m_start, m_self) + "\r\n" +
                                      expect::dateBlock(early.date()) +
                                      expect::closed(file, early));
}

void tst_Log::setLevel()
{
    const QString file = path("level.log");
    {
        Log log(1);
        QVERIFY(log.open(file.toStdWString()));
        // setLevel returns the old level; its "Set new log level" entry has level 3 and is judged
        // against the old level.
        QCOMPARE(log.setLevel(4), 1);  // judged against level 1: not written
        QCOMPARE(log.level(), 4);
        log.write(4, "debug now written");
        QCOMPARE(log.setLevel(2), 4);  // judged against level 4: written
        // Level 3 is above the new level 2 and is dropped; so is the closing entry, though the
        // final CR LF is still written at close.
        log.write(3, "information no longer written");
    }
    // At level 1 the opening and closing entries (level 3) are not written either.
    COMPARE_BYTES(readFile(file), expect::openingBlock(m_start) +
                                      expect::head(m_start, expect::column(m_self), "DEBUG") +
                                      "debug now written" + "\r\n" +
                                      expect::head(m_start, expect::sameThread) +
                                      "Set new log level: 2" + "\r\n");
}

// Several threads log at once: every entry arrives whole, on its own line, with a
// well-formed head, and each thread's entries keep their order.
void tst_Log::concurrentWriters()
{
    // The real clock, so timestamps vary and the pattern below accepts any time.
    m_clock.reset();  // the real clock
    const QString file = path("busy.log");
    constexpr int kThreads = 4;
    constexpr int kEntries = 300;
    {
        Log log(3);
        QVERIFY(log.open(file.toStdWString()));
        // All threads wait on this flag and start together, so their writes really compete.
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&log, &go, t] {
                while (!go.load())
                    std::this_thread::yield();
                // A payload of one letter per thread reveals any entry mixed with another thread's
                // text.
                const std::string payload(200, static_cast<char>('a' + t));
                for (int i = 0; i < kEntries; ++i)
                    log.log(3, "t%d n%d %s", t, i, payload.c_str());
            });
        }
        go = true;
        for (std::thread& thread : threads)
            thread.join();
    }
    // The whole line must match: head, a column of digits, "~" or blanks, the blank label, then
    // thread, sequence number and payload.
    const QRegularExpression entry(
        QStringLiteral(R"(^\(\d\d:\d\d:\d\d:\d\d\d\) [ 0-9~]{6}\|     \| t(\d) n(\d+) ([a-z]+)$)"));
    int next[kThreads] = {};
    int count = 0;
    for (const QByteArray& line : readFile(file).split('\n')) {
        // Every non-empty line must end in CR, so no entry may break another's CR LF.
        QVERIFY2(line.isEmpty() || line.endsWith('\r'), line.constData());
        const QString text = QString::fromLatin1(line.chopped(line.isEmpty() ? 0 : 1));
        // Skips the separators, the opening block and the open and close entries, which mention
        // "log file".
        if (!text.contains(QLatin1String(" t")) || text.contains(QLatin1String("log file")))
            continue;
        const QRegularExpressionMatch m = entry.match(text);
        QVERIFY2(m.hasMatch(), qPrintable(text));
        const int t = m.captured(1).toInt();
        QVERIFY(t >= 0 && t < kThreads);
        // Sequence numbers must be consecutive from 0 for each thread: no entry lost, none out of
        // order.
        QCOMPARE(m.captured(2).toInt(), next[t]);
        QCOMPARE(m.captured(3), QString(200, QLatin1Char('a' + t)));
        ++next[t];
        ++count;
    }
    QCOMPARE(count, kThreads * kEntries);
}

void tst_Log::globalFunctions()
{
    // No global log exists between tests, and logging without one is simply dropped.
    QVERIFY(!zv_util::globalLog);
    zv_util::logInfo("nobody listens %d", 1);  // no global log: dropped without harm
    {
        // LogCapture installs a global log at level 3; entries() gives each entry as its trimmed
        // label, "|" and its text, so the level-4 entry is missing.
        LogCapture capture(3);
        zv_util::logInfo("Events count %d", 3);
        zv_util::logError("Load xml failed: %s", "no root");
        zv_util::logMessage(2, "%s", "careful");
        zv_util::logMessage(4, "SELECT %d", 1);
        QCOMPARE(
            capture.entries(),
            QStringList({"|Events count 3", "ERROR|Load xml failed: no root", "WARNI|careful"}));
    }
    // Leaving the scope restores the previous global log, here none.
    QVERIFY(!zv_util::globalLog);  // the capture put the previous global log back
}

void tst_Log::captureReadsEntriesBack()
{
    m_clock.reset();
    // The default capture keeps levels 4 and 5 as well, as the expected entries show.
    LogCapture capture;
    zv_util::logInfo("first");
    zv_util::logMessage(4, "SELECT %d", 1);  // not flushed by the log itself
    // An empty text comes back as just the separator "|".
    zv_util::logInfo("%s", "");
    // entries() returns the inner line break as a plain LF.
    zv_util::logError("two\nlines");
    zv_util::logInfo("ends in a line feed\n");
    zv_util::logInfo("same");
    // The second "same" is folded into the first and appears only as the repeat count in raw().
    zv_util::logInfo("same");
    zv_util::logMessage(5, "%s", "trace");
    QCOMPARE(capture.entries(), QStringList({"|first", "DEBUG|SELECT 1", "|", "ERROR|two\nlines",
                                             "|ends in a line feed\n", "|same", "TRACE|trace"}));
    // The count line for the fold is written once the different "trace" entry ends the run.
    QVERIFY(capture.raw().contains("... message repeated 1 times"));

    capture.clear();
    zv_util::logInfo("after clear %s", "\xd0\xaf");
    // messages() drops the labels; the expected side decodes the same bytes with fromLocal8Bit, so
    // the round trip through the file uses the local encoding.
    QCOMPARE(capture.messages(),
             QStringList({"after clear " + QString::fromLocal8Bit("\xd0\xaf")}));
    // The capture writes to a real file whose name ends in ".log".
    QVERIFY(capture.filePath().endsWith(".log"));
}

// A core application without a GUI runs every slot in order.
QTEST_GUILESS_MAIN(tst_Log)
#include "tst_log.moc"
