// The real executable under the conditions systemd makes for a Type=notify service: the
// notification messages it sends to a Unix datagram socket named in NOTIFY_SOCKET (readiness,
// status lines around each cycle, watchdog keep-alives from inside a long cycle, the stop), and
// its ERROR lines on standard error with the syslog priority prefix when standard error is the
// journal's stream (JOURNAL_STREAM).

#include "e2e/e2esupport.h"
#include "e2e/notifysocket.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QtTest>

namespace {

const QString kCycleEnd = QStringLiteral("deleteFilesAndRecordBdOnSize end");

// Rows and recorded bytes of the unprotected recordings in the sample's database.
struct Rows
{
    qint64 count = -1;
    qint64 bytes = 0;
};

Rows unprotectedRows(const SampleInstallation& sample)
{
    Rows rows;
    const QString connection = QStringLiteral("tst_systemd");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(sample.installDir() + QStringLiteral("/VideoArchive.db"));
        QSqlQuery query(db);
        if (db.open() &&
            query.exec(QStringLiteral("SELECT COUNT(*), TOTAL(FileSize) FROM "
                                      "VideoEvents WHERE ProtectedRec IS NULL")) &&
            query.next()) {
            rows.count = query.value(0).toLongLong();
            rows.bytes = qint64(query.value(1).toDouble());
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return rows;
}

// Bytes from a size text such as "560.9 MB".
double bytesOf(const QString& number, const QString& unit)
{
    const QStringList units{QStringLiteral("B"), QStringLiteral("KB"), QStringLiteral("MB"),
                            QStringLiteral("GB"), QStringLiteral("TB")};
    double value = number.toDouble();
    for (int i = 0; i < units.indexOf(unit); ++i) {
        value *= 1024.0;
    }
    return value;
}

QProcessEnvironment environment(const QStringList& assignments)
{
    QProcessEnvironment env;
    for (const QString& assignment : assignments) {
        env.insert(assignment.section(QLatin1Char('='), 0, 0),
                   assignment.section(QLatin1Char('='), 1));
    }
    return env;
}

// "<st_dev>:<st_ino>" of a file, as systemd writes JOURNAL_STREAM for the stream it connects.
QString deviceAndInode(const QString& file)
{
    QProcess stat;
    stat.start(QStringLiteral("stat"),
               {QStringLiteral("-L"), QStringLiteral("-c"), QStringLiteral("%d:%i"), file});
    if (!stat.waitForFinished(10000) || stat.exitCode() != 0) {
        return QString();
    }
    return QString::fromLatin1(stat.readAllStandardOutput()).trimmed();
}

QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

}  // namespace

class tst_Systemd : public QObject
{
    Q_OBJECT

private slots:
    void notificationsThroughCycles();
    void nothingWithoutNotifySocket();
    void errorsOnStandardError_data();
    void errorsOnStandardError();
};

// READY=1 once started; a status at each cycle's start and after it, with the figures of what
// it deleted; keep-alives from inside a long cycle (a cycle deleting hundreds of recordings
// under a watchdog of 20 ms, whose event loop cannot turn meanwhile); STOPPING=1 on SIGTERM.
// Recordings lie 50.4 minutes apart, none within 20 minutes of the one-day cut-off, so the
// first cycle deletes all that expire during the test.
void tst_Systemd::notificationsThroughCycles()
{
    SampleInstallation sample(
        {QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=1,folder=D:\\Video\\Cam1"),
         QStringLiteral("--recordings"), QStringLiteral("600"), QStringLiteral("--days"),
         QStringLiteral("21"), QStringLiteral("--protected"), QStringLiteral("0"),
         QStringLiteral("--interval"), QStringLiteral("400")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const Rows before = unprotectedRows(sample);
    QVERIFY(before.count == 600);
    NotifySocket socket;
    QVERIFY2(socket.isValid(), qPrintable(socket.errorString()));

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot(),
                    environment({QStringLiteral("NOTIFY_SOCKET=") + socket.path(),
                                 QStringLiteral("WATCHDOG_USEC=20000")}));
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    const auto cyclesReported = [&] {
        return socket.messages()
            .filter(QRegularExpression(QStringLiteral("^STATUS=Last cycle")))
            .size();
    };
    QTRY_VERIFY_WITH_TIMEOUT(cyclesReported() >= 3 || !run.isRunning(), 60000);
    QVERIFY2(run.isRunning(), qPrintable(run.describe(run.findLogFile(sample.installDir()))));
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);
    QCOMPARE(run.process().readAllStandardError(), QByteArray());

    // The socket's reader thread may not have taken the last datagram yet.
    QTRY_VERIFY_WITH_TIMEOUT(socket.messages().contains(QStringLiteral("STOPPING=1")), 5000);
    const QStringList all = socket.messages();
    const QStringList messages = withoutKeepAlives(all);
    QVERIFY2(messages.size() >= 9, qPrintable(messages.join('\n')));
    QVERIFY2(QRegularExpression(QStringLiteral("^STATUS=Waiting for the first cycle at "
                                               "\\d\\d:\\d\\d:\\d\\d$"))
                 .match(messages.at(0))
                 .hasMatch(),
             qPrintable(messages.at(0)));
    QCOMPARE(messages.at(1), QStringLiteral("READY=1"));
    QCOMPARE(messages.last(), QStringLiteral("STOPPING=1"));
    // Cycles in between, each announced and then reported.
    const QRegularExpression began(
        QStringLiteral("^STATUS=Cleaning, the cycle began at \\d\\d:\\d\\d:\\d\\d$"));
    const QRegularExpression reported(QStringLiteral(
        "^STATUS=Last cycle \\d\\d:\\d\\d: (nothing deleted|([\\d,]+) recordings? deleted, "
        "([\\d.]+) (B|KB|MB|GB|TB) freed); D: (\\d+(\\.\\d)?)% of 80% allowed$"));
    for (int i = 2; i + 1 < messages.size(); i += 2) {
        QVERIFY2(began.match(messages.at(i)).hasMatch(), qPrintable(messages.at(i)));
        QVERIFY2(i + 1 == messages.size() - 1 || reported.match(messages.at(i + 1)).hasMatch(),
                 qPrintable(messages.at(i + 1)));
    }

    // The first cycle deleted every expired recording and its figures say so; the next found
    // nothing left.
    const Rows after = unprotectedRows(sample);
    QVERIFY(after.count > 0 && after.count < before.count);
    const QRegularExpressionMatch first = reported.match(messages.at(3));
    QCOMPARE(first.captured(2).remove(QLatin1Char(',')).toLongLong(), before.count - after.count);
    const double freed = bytesOf(first.captured(3), first.captured(4));
    const double expected = double(before.bytes - after.bytes);
    QVERIFY2(qAbs(freed - expected) <= expected * 0.001,
             qPrintable(QStringLiteral("%1 reported, %2 deleted").arg(freed).arg(expected)));
    QVERIFY2(messages.at(5).endsWith(QLatin1String(": nothing deleted; D: 0% of 80% allowed")),
             qPrintable(messages.at(5)));

    // Keep-alives while the first cycle ran: only the cycle itself can have sent them.
    const int cycleBegan = all.indexOf(messages.at(2));
    const int cycleReported = all.indexOf(messages.at(3));
    const int fedInCycle = all.mid(cycleBegan, cycleReported - cycleBegan).count("WATCHDOG=1");
    QVERIFY2(fedInCycle >= 2, qPrintable(QString::number(fedInCycle)));
    // And the idle loop sends them between cycles: a whole interval passes between the second
    // cycle's report and the third cycle.
    const int secondReported = all.indexOf(messages.at(5), cycleReported + 1);
    const int thirdBegan = all.indexOf(messages.at(6), secondReported + 1);
    const int fedIdle = all.mid(secondReported, thirdBegan - secondReported).count("WATCHDOG=1");
    QVERIFY2(fedIdle >= 2, qPrintable(QString::number(fedIdle)));
}

// Outside systemd nothing is sent, not even with a watchdog period in the environment, and the
// run is what it always was.
void tst_Systemd::nothingWithoutNotifySocket()
{
    SampleInstallation sample({QStringLiteral("--cameras"), QStringLiteral("2"),
                               QStringLiteral("--recordings"), QStringLiteral("20"),
                               QStringLiteral("--interval"), QStringLiteral("200")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    NotifySocket socket;
    QVERIFY2(socket.isValid(), qPrintable(socket.errorString()));

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot(),
                    environment({QStringLiteral("WATCHDOG_USEC=20000")}));
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(countMessage(log, kCycleEnd) >= 2 || !run.isRunning(), 30000);
    QVERIFY2(run.isRunning(), qPrintable(run.describe(log)));
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);
    QCOMPARE(run.process().readAllStandardError(), QByteArray());
    QCOMPARE(socket.messages(), QStringList());
    QCOMPARE(logMessages(log).at(logMessages(log).size() - 2),
             QStringLiteral("Service is stopped"));
}

void tst_Systemd::errorsOnStandardError_data()
{
    QTest::addColumn<QString>("journalStream");  // "stderr", "other file" or "" (unset)
    QTest::addColumn<bool>("toJournal");

    QTest::newRow("standard error is the journal's stream") << "stderr" << true;
    QTest::newRow("JOURNAL_STREAM unset") << "" << false;
    // Inherited by a process whose standard error went elsewhere: not the journal.
    QTest::newRow("JOURNAL_STREAM names another stream") << "other file" << false;
}

// Every ERROR line of the log, and nothing else, reaches the journal as "<3>" + its text; the
// log itself is the same either way.
void tst_Systemd::errorsOnStandardError()
{
    QFETCH(QString, journalStream);
    QFETCH(bool, toJournal);

    // Errors at start (a share that is not a number) and in each cycle (a camera whose settings
    // are garbage).
    SampleInstallation sample(
        {QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
         QStringLiteral("--camera"), QStringLiteral("name=Broken,settings=garbage"),
         QStringLiteral("--recordings"), QStringLiteral("10"), QStringLiteral("--share"),
         QStringLiteral("abc"), QStringLiteral("--interval"), QStringLiteral("200")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString stderrFile = sample.tempRoot() + QStringLiteral("/stderr.txt");
    const QString otherFile = sample.tempRoot() + QStringLiteral("/other.txt");
    for (const QString& file : {stderrFile, otherFile}) {
        QFile create(file);
        QVERIFY(create.open(QIODevice::WriteOnly));
    }
    QProcessEnvironment env;
    if (!journalStream.isEmpty()) {
        const QString stream = deviceAndInode(journalStream == "stderr" ? stderrFile : otherFile);
        QVERIFY(!stream.isEmpty());
        env.insert(QStringLiteral("JOURNAL_STREAM"), stream);
    }

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot(), env,
                    stderrFile);
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(countMessage(log, kCycleEnd) >= 2 || !run.isRunning(), 30000);
    QVERIFY2(run.isRunning(), qPrintable(run.describe(log)));
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);

    QStringList errors;
    for (const QString& entry : logEntries(log)) {
        if (entry.startsWith(QLatin1String("ERROR|"))) {
            errors.append(QStringLiteral("<3>") + entry.mid(6));
        }
    }
    QVERIFY2(errors.size() >= 3, qPrintable(errors.join('\n')));  // the share, two cycles
    QVERIFY(
        errors.contains(QStringLiteral("<3>The camera Broken (GIndex 2) is skipped, its "
                                       "settings did not load")));
    const QString written = QString::fromLocal8Bit(fileBytes(stderrFile));
    QCOMPARE(written.split(QLatin1Char('\n'), Qt::SkipEmptyParts),
             toJournal ? errors : QStringList());
    QCOMPARE(fileBytes(otherFile), QByteArray());
}

QTEST_GUILESS_MAIN(tst_Systemd)
#include "tst_systemd.moc"
