/*
 * Tests ZarelLog, a log that writes one file per process and day at
 * <directory>/videolog/<name>/<yyyy-MM-dd>/[<prefix>_]<pid>.log. Before each test function and
 * data row, init makes a fresh temporary directory and a TestClock set to 2019-06-04 13:42:50.120;
 * the tests move that clock to choose the day the log sees and the stamps it writes. Expected file
 * contents are built from the expect helpers of logtestsupport and compared byte for byte. The
 * last test runs a separate helper program on the real clock to check that each file is closed at
 * process exit.
 */
#include "logtestsupport.h"
#include "platform/process.h"
#include "zv_util/zarellog.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <utility>

using zv_util::Log;
using zv_util::ZarelLog;

class tst_ZarelLog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void fileNames_data();
    void fileNames();
    void openNowCreatesTheDayFolder();
    void openFailureLeavesTheLogClosed();
    void changeOfFileAtNewDay();
    void failedChangeKeepsTheOldFile_data();
    void failedChangeKeepsTheOldFile();
    void destructionOnANewDayKeepsTheFile();
    void processExitClosesTheFile();

private:
    QString dir() const { return m_dir->path(); }
    // Path of this process's file for a day, for the name Tidewell with no prefix, as the tests
    // below construct the log.
    QString dayFile(const QString& day) const
    {
        return dir() + "/videolog/Tidewell/" + day + "/" + m_pid + ".log";
    }

    // Held by pointer so each test gets a new directory; resetting it in cleanup deletes the
    // directory and everything the log wrote there.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<TestClock> m_clock;
    // Log file names are this process id, so expected paths are built from it.
    const QString m_pid = QString::number(platform::currentProcessId());
    // Thread id that the opening entry of a file is expected to record.
    const quint32 m_self = platform::currentThreadId();
};

void tst_ZarelLog::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    // Every test starts on June 4, 2019; tests that need another time set the clock again.
    m_clock = std::make_unique<TestClock>(at(2019, 6, 4, 13, 42, 50, 120));
}

void tst_ZarelLog::cleanup()
{
    m_clock.reset();
    m_dir.reset();
}

// Rows cover a trailing separator, an empty directory (which gives a relative path), a prefix
// joined with an underscore, a prefix equal to the name ignoring case (which is dropped), and zero
// padding of month and day.
void tst_ZarelLog::fileNames_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QDate>("date");
    QTest::addColumn<QString>("expected");  // %1: the process id

    const QDate day(2019, 6, 4);
    QTest::newRow("directory") << "/srv/rec"
                               << "" << day << "/srv/rec/videolog/Tidewell/2019-06-04/%1.log";
    QTest::newRow("directory with trailing separator")
        << "/srv/rec/"
        << "" << day << "/srv/rec/videolog/Tidewell/2019-06-04/%1.log";
    QTest::newRow("empty directory: relative path")
        << ""
        << "" << day << "videolog/Tidewell/2019-06-04/%1.log";
    QTest::newRow("prefix") << "/srv/rec"
                            << "svc" << day << "/srv/rec/videolog/Tidewell/2019-06-04/svc_%1.log";
    QTest::newRow("prefix equal to the name ignoring case")
        << "/srv/rec"
        << "TIDEWELL" << day << "/srv/rec/videolog/Tidewell/2019-06-04/%1.log";
    QTest::newRow("one-digit month and day")
        << "/srv/rec"
        << "" << QDate(2020, 1, 9) << "/srv/rec/videolog/Tidewell/2020-01-09/%1.log";
}

void tst_ZarelLog::fileNames()
{
    QFETCH(QString, directory);
    QFETCH(QString, prefix);
    QFETCH(QDate, date);
    QFETCH(QString, expected);
    // The clock is set to the last millisecond of the row's date, so todayFileName must give the
    // same path as dailyFileName for that date.
    m_clock->set(QDateTime(date, QTime(23, 59, 59, 999), Qt::UTC));
    // The last argument false builds the log without opening a file, which is why fileName stays
    // empty below; 3 is the level, as the closing test's "Using log level: 3" entry shows.
    const ZarelLog log(L"Tidewell", directory.toStdWString(), prefix.toStdWString(), 3, false);
    const QString path = expected.arg(m_pid);
    QCOMPARE(QString::fromStdWString(log.dailyFileName(static_cast<unsigned short>(date.year()),
                                                       static_cast<unsigned short>(date.month()),
                                                       static_cast<unsigned short>(date.day()))),
             path);
    QCOMPARE(QString::fromStdWString(log.todayFileName()), path);
    QVERIFY(log.fileName().empty());  // not opened
}

// The day folder does not exist yet: the first attempt fails unseen (no file is open to
// report it), the folders are made and the second attempt opens the file.
void tst_ZarelLog::openNowCreatesTheDayFolder()
{
    const QDateTime start = m_clock->current();
    const QString file = dayFile("2019-06-04");
    {
        // With true the file is opened in the constructor, so fileName is already the June 4 path.
        ZarelLog log(L"Tidewell", dir().toStdWString(), L"", 3, true);
        QCOMPARE(QString::fromStdWString(log.fileName()), file);
        QVERIFY(log.openDailyFile());  // again: the same file, reported as such
    }
    // Expected: the opening entry, the already-open warning from the second call, then the closing
    // entry written when the log was destroyed at the end of the block.
    COMPARE_BYTES(readFile(file), expect::opened(file, start, m_self) + "\r\n" +
                                      expect::head(start, expect::sameThread, "WARNI") +
                                      "Log file already open (" + file.toLocal8Bit() + ")" +
                                      expect::closed(file, start));
}

void tst_ZarelLog::openFailureLeavesTheLogClosed()
{
    // A plain file named videolog stands where the folder tree must be made, so opening the day
    // file fails.
    QFile blocker(dir() + "/videolog");
    QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where a folder must go
    blocker.close();
    ZarelLog log(L"Tidewell", dir().toStdWString(), L"", 3, true);
    QVERIFY(log.fileName().empty());
    QVERIFY(!log.openDailyFile());
    // With no file open, the entry is dropped; the blocker staying at size 0 shows nothing was
    // written into it.
    log.write(1, "dropped");
    QCOMPARE(QFileInfo(blocker.fileName()).size(), 0);
}

// The first entry of a new day at or below the level moves the log to the new day's
// file; entries above the level do not. Both files are checked byte for byte.
void tst_ZarelLog::changeOfFileAtNewDay()
{
    // The log opens 50 ms before the last June 4 entry; the change of day happens at 00:00:01.234
    // on June 5.
    const QDateTime opening = at(2019, 6, 4, 23, 59, 59, 900);
    const QDateTime lastOfDay = at(2019, 6, 4, 23, 59, 59, 950);
    const QDateTime split = at(2019, 6, 5, 0, 0, 1, 234);
    const QString oldFile = dayFile("2019-06-04");
    const QString newFile = dayFile("2019-06-05");
    const QByteArray oldName = oldFile.toLocal8Bit();
    const QByteArray newName = newFile.toLocal8Bit();
    m_clock->set(opening);
    QList<QDate> userCalls;
    {
        ZarelLog log(L"Tidewell", dir().toStdWString(), L"", 3, true);
        // Called once the change is done: the log passed in is this log, and its fileName is
        // already the new file.
        log.setDateChangeHandler([&](Log& changed, const platform::SystemTime& t) {
            QCOMPARE(&changed, static_cast<Log*>(&log));
            QCOMPARE(QString::fromStdWString(changed.fileName()), newFile);
            userCalls.append(QDate(t.year, t.month, t.day));
        });
        m_clock->set(lastOfDay);
        log.write(3, "last of June 4");

        // Level 4 is above the level 3 given to the log, so this June 5 entry leaves the old file
        // in use and makes no new file.
        m_clock->set(at(2019, 6, 5, 0, 0, 0, 500));
        log.write(4, "above the level");
        QVERIFY(!QFileInfo::exists(newFile));
        QCOMPARE(QString::fromStdWString(log.fileName()), oldFile);

        // The first entry at level 3 on June 5 switches the file.
        m_clock->set(split);
        log.write(3, "first of June 5");
        QCOMPARE(QString::fromStdWString(log.fileName()), newFile);
        log.write(3, "second of June 5");
    }
    // One call, for June 5; the second June 5 entry does not start another change.
    QCOMPARE(userCalls, QList<QDate>{QDate(2019, 6, 5)});

    // The old file ends with the date block, a warning naming the next file and its closing entry,
    // all stamped at the time of the change.
    COMPARE_BYTES(readFile(oldFile),
                  expect::opened(oldFile, opening, m_self) + "\r\n" +
                      expect::head(lastOfDay, expect::sameThread) + "last of June 4" + "\r\n" +
                      expect::dateBlock(split.date()) + "\r\n" +
                      expect::head(split, expect::sameThread, "WARNI") +
                      "Split of the log file by date. See next file: " + newName +
                      expect::closed(oldFile, split));
    // The new file starts with a warning naming the previous file, then both June 5 entries.
    COMPARE_BYTES(readFile(newFile),
                  expect::opened(newFile, split, m_self) + "\r\n" +
                      expect::head(split, expect::sameThread, "WARNI") +
                      "Split of the log file by date. See previous file: " + oldName + "\r\n" +
                      expect::head(split, expect::sameThread) + "first of June 5" + "\r\n" +
                      expect::head(split, expect::sameThread) + "second of June 5" +
                      expect::closed(newFile, split));
}

void tst_ZarelLog::failedChangeKeepsTheOldFile_data()
{
    // In the second case the new day folder exists, but another Log holds the new file open.
    QTest::addColumn<bool>("folderBlocked");  // else the new file is held by another writer
    // The entries after the date block, by their start; %1 the new file, %2 the old one.
    QTest::addColumn<QStringList>("afterBlock");

    QTest::newRow("folder cannot be made")
        << true
        << QStringList{"ERROR| Can't create log directory ", "     | first of June 5",
                       "     | second of June 5"};
    QTest::newRow("file held by another writer")
        << false
        << QStringList{"WARNI| Split of the log file by date. See next file: %1",
                       "ERROR| File isn't opened (%1)",
                       "WARNI| Split of the log file by date. See previous file: %2",
                       "     | first of June 5", "     | second of June 5"};
}

// When the new day's file cannot be had, the old file stays in use; no second attempt
// is made the same day.
void tst_ZarelLog::failedChangeKeepsTheOldFile()
{
    QFETCH(bool, folderBlocked);
    QFETCH(QStringList, afterBlock);
    const QString oldFile = dayFile("2019-06-04");
    const QString newFile = dayFile("2019-06-05");
    // Declared outside the if so it keeps the new file open until the end of the test.
    Log otherWriter(3);
    if (folderBlocked) {
        QVERIFY(QDir().mkpath(dir() + "/videolog/Tidewell"));
        // A file with the name of the June 5 folder; it stays on disk after the QFile goes out of
        // scope, blocking the folder.
        QFile blocker(dir() + "/videolog/Tidewell/2019-06-05");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
    } else {
        QVERIFY(QDir().mkpath(QFileInfo(newFile).path()));
        QVERIFY(otherWriter.open(newFile.toStdWString()));
    }
    {
        ZarelLog log(L"Tidewell", dir().toStdWString(), L"", 3, true);
        // Moves to the next day after the log has opened the June 4 file.
        m_clock->set(at(2019, 6, 5, 0, 0, 1, 234));
        log.write(3, "first of June 5");
        log.write(3, "second of June 5");
        QCOMPARE(QString::fromStdWString(log.fileName()), oldFile);
    }
    const QByteArray content = readFile(oldFile);
    const QByteArray block = expect::dateBlock(QDate(2019, 6, 5));
    const int blockAt = content.indexOf(block);
    // Greater than 0 because the opening entry comes before the date block.
    QVERIFY(blockAt > 0);
    // Splitting on '\n' leaves each line with its trailing '\r'; the last line before the final
    // empty piece is the closing entry, removed below.
    QList<QByteArray> lines = content.mid(blockAt + block.size()).split('\n');
    QCOMPARE(lines.takeFirst(), QByteArray("\r"));  // the empty line after the block
    QCOMPARE(lines.takeLast(), QByteArray());       // the closing line end
    QVERIFY(lines.takeLast().contains("| Close log file: "));
    // The exact count shows that the second June 5 entry made no second attempt: that would add
    // another error or pair of warnings.
    QCOMPARE(lines.size(), afterBlock.size());
    for (int i = 0; i < lines.size(); ++i) {
        // Skipping 22 bytes leaves each line starting at its level field, e.g. "ERROR|" or "
        // |" for an entry at the log's level.
        const QString line = QString::fromLocal8Bit(lines[i].mid(22));  // behind the stamp
        const QString expected =
            QString(afterBlock[i]).replace("%1", newFile).replace("%2", oldFile);
        QVERIFY2(line.startsWith(expected), qPrintable(line));
    }
}

// The closing entry written while the log is destroyed may meet a new day: it gets the
// date block in the current file, and no change of file is started.
void tst_ZarelLog::destructionOnANewDayKeepsTheFile()
{
    const QString oldFile = dayFile("2019-06-04");
    const QDateTime start = m_clock->current();
    // Two seconds into June 5; only the destructor writes after this.
    const QDateTime nextDay = at(2019, 6, 5, 0, 0, 2);
    {
        ZarelLog log(L"Tidewell", dir().toStdWString(), L"", 3, true);
        m_clock->set(nextDay);
    }
    // The June 5 folder was never made, so no change of file was started.
    QVERIFY(!QFileInfo::exists(QFileInfo(dayFile("2019-06-05")).path()));
    COMPARE_BYTES(readFile(oldFile), expect::opened(oldFile, start, m_self) + "\r\n" +
                                         expect::dateBlock(nextDay.date()) +
                                         expect::closed(oldFile, nextDay));
}

// Two runs of a program on the same day: each writes its own file in the same day folder,
// and each file is closed with its closing entry when globalLog is destroyed at exit.
void tst_ZarelLog::processExitClosesTheFile()
{
    // Runs the helper with the directory and a message, forwarding its output, and returns the
    // path of its file in the last day folder, or an empty string if it fails to start, crashes or
    // exits non-zero.
    auto run = [&](const QString& message) -> QString {
        QProcess helper;
        helper.setProcessChannelMode(QProcess::ForwardedChannels);
        helper.start(QStringLiteral(LOG_EXIT_HELPER), {dir(), message});
        if (!helper.waitForStarted())
            return QString();
        // Taken while the helper is running, since its file name is this id.
        const QString pid = QString::number(helper.processId());
        if (!helper.waitForFinished() || helper.exitStatus() != QProcess::NormalExit ||
            helper.exitCode() != 0)
            return QString();
        // entryList sorts by name, and yyyy-MM-dd names sort by date, so the last one is the
        // latest day.
        const QStringList days =
            QDir(dir() + "/videolog/Tidewell").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        return days.isEmpty() ? QString()
                              : dir() + "/videolog/Tidewell/" + days.last() + "/" + pid + ".log";
    };
    // The helpers run as separate processes on the real clock, so the test clock is dropped.
    m_clock.reset();  // the helpers run on the real clock
    const QString first = run(QStringLiteral("first run"));
    QVERIFY(!first.isEmpty());
    const QByteArray firstContent = readFile(first);
    const QString second = run(QStringLiteral("second run"));
    QVERIFY(!second.isEmpty());
    // Different process ids give different files in the same folder.
    QVERIFY(second != first);
    if (QFileInfo(first).path() != QFileInfo(second).path())
        QSKIP("the runs straddled midnight");

    // The second run left the first file unchanged.
    QCOMPARE(readFile(first), firstContent);
    // '.' does not match line breaks, so the four entries must be consecutive lines: the open
    // entry, the level, the message with a blank level field and, last in the file, the close
    // entry naming the path captured from the open entry.
    const QRegularExpression shape(QStringLiteral(
        R"(\| Open log file: (.*)\r\n.*\| Using log level: 3\r\n.*\|     \| (.*)\r\n)"
        R"(.*\| Close log file: \1\r\n$)"));
    for (const auto& [file, message] : {std::pair{first, "first run"}, {second, "second run"}}) {
        const QRegularExpressionMatch m = shape.match(QString::fromLocal8Bit(readFile(file)));
        QVERIFY2(m.hasMatch(), qPrintable(file));
        QCOMPARE(m.captured(1), file);
        QCOMPARE(m.captured(2), QString::fromLatin1(message));
    }
}

QTEST_GUILESS_MAIN(tst_ZarelLog)
#include "tst_zarellog.moc"
