// The real executable as a service on a Linux box: one service per installation (the state
// folder's lock), a recorder database that appears only after the service started (the
// recorder starting later at boot), and the free-space figure of a real volume, which is the
// space an unprivileged writer such as the recorder can still fill.

#include "e2e/e2esupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStorageInfo>
#include <QtTest>

namespace {

const QString kCycleEnd = QStringLiteral("deleteFilesAndRecordBdOnSize end");

// Waits until the run has written `count` entries `text`, or has ended.
bool waitForMessage(TidewellRun& run, const QString& log, const QString& text, int count = 1)
{
    static_cast<void>(QTest::qWaitFor(
        [&] { return countMessage(log, text) >= count || !run.isRunning(); }, 60000));
    return countMessage(log, text) >= count && run.isRunning();
}

// The last figure the log gives after `prefix` ("Disk D: has a free size "), as written.
QString lastFigure(const QString& log, const QString& prefix)
{
    const QStringList lines = logMessages(log).filter(
        QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(prefix)));
    return lines.isEmpty() ? QString() : lines.last().mid(prefix.size());
}

}  // namespace

class tst_ServiceLife : public QObject
{
    Q_OBJECT

private slots:
    void secondInstanceRefused();
    void databaseAppearsLater();
    void freeSpaceIsWhatAWriterCanUse_data();
    void freeSpaceIsWhatAWriterCanUse();
};

// While one service runs on an installation, a second refuses with a message on standard error
// and in its own log, naming the first, and ends with exit code 3, changing nothing; management
// commands still work; once the first has ended, the next run takes the installation.
void tst_ServiceLife::secondInstanceRefused()
{
    SampleInstallation sample({QStringLiteral("--cameras"), QStringLiteral("2"),
                               QStringLiteral("--recordings"), QStringLiteral("4"),
                               QStringLiteral("--interval"), QStringLiteral("600000")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString lockFile =
        sample.installDir() + QStringLiteral("/videolog/Tidewell/state/tidewell.lock");
    const QString loaded = QStringLiteral("CameraLoader loadCameras 2");

    TidewellRun first(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(first.waitForStarted(), qPrintable(first.process().errorString()));
    QString firstLog;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(firstLog = first.findLogFile(sample.installDir())).isEmpty() || !first.isRunning(),
        20000);
    QVERIFY2(waitForMessage(first, firstLog, loaded), qPrintable(first.describe(firstLog)));
    QVERIFY(QFileInfo(lockFile).isFile());

    TidewellRun second(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(second.waitForStarted(), qPrintable(second.process().errorString()));
    QVERIFY(second.waitForExit());
    QCOMPARE(second.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(second.process().exitCode(), 3);
    const QString refusal =
        QStringLiteral(
            "Another Tidewell service runs on this installation (process %1 holds %2), "
            "this one ends")
            .arg(first.pid())
            .arg(lockFile);
    QCOMPARE(QString::fromLocal8Bit(second.process().readAllStandardError()),
             QStringLiteral("tidewell: ") + refusal + QLatin1Char('\n'));
    const QStringList secondEntries = logEntries(second.findLogFile(sample.installDir()));
    QVERIFY2(secondEntries.contains(QStringLiteral("ERROR|") + refusal),
             qPrintable(secondEntries.join('\n')));
    // Refused before it read anything: no ini, no database, no cameras.
    QVERIFY(secondEntries.filter(QStringLiteral("Open database")).isEmpty());
    QVERIFY(secondEntries.last().startsWith(QLatin1String("|Close log file: ")));

    TidewellRun help(sample.registryFile(), {QStringLiteral("-h")}, sample.tempRoot());
    QVERIFY(help.waitForStarted() && help.waitForExit());
    QCOMPARE(help.process().exitCode(), 0);

    QVERIFY(first.isRunning());
    QVERIFY(first.terminateAndWait());
    QCOMPARE(first.process().exitCode(), 0);

    // The lock went with the process; the file it leaves behind holds nobody.
    TidewellRun third(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(third.waitForStarted(), qPrintable(third.process().errorString()));
    QString thirdLog;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(thirdLog = third.findLogFile(sample.installDir())).isEmpty() || !third.isRunning(),
        20000);
    QVERIFY2(waitForMessage(third, thirdLog, loaded), qPrintable(third.describe(thirdLog)));
    QVERIFY(third.terminateAndWait());
    QCOMPARE(third.process().exitCode(), 0);
}

// The database is missing when the service starts and appears later: the first cycle that
// opens it loads the cameras, says so, and the age policy cleans from then on.
void tst_ServiceLife::databaseAppearsLater()
{
    // One recording every 50.4 minutes over 21 days: none within 20 minutes of the 7-day cut-off.
    SampleInstallation sample(
        {QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=7,folder=D:\\Video\\Cam1"),
         QStringLiteral("--recordings"), QStringLiteral("600"), QStringLiteral("--days"),
         QStringLiteral("21"), QStringLiteral("--protected"), QStringLiteral("0"),
         QStringLiteral("--interval"), QStringLiteral("300")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    const QString database = sample.installDir() + QStringLiteral("/VideoArchive.db");
    const QString away = sample.tempRoot() + QStringLiteral("/VideoArchive.db.away");
    QVERIFY(QFile::rename(database, away));

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    // A cycle without its database cleans nothing and says so, naming the file.
    const QString notOpened = QStringLiteral("The archive database %1 cannot be opened (unable to "
                                             "open database file), nothing is cleaned this cycle")
                                  .arg(database);
    QVERIFY2(waitForMessage(run, log, notOpened), qPrintable(run.describe(log)));
    QVERIFY(logMessages(log).contains(
        QStringLiteral("The cameras will be loaded by the first cycle that opens the database")));
    QVERIFY(logMessages(log).contains(QStringLiteral("CameraLoader loadCameras 0")));
    // The start-up's ERROR names the file, as configured and where it was looked for.
    const QStringList openErrors = logEntries(log).filter(
        QRegularExpression(QStringLiteral("^ERROR\\|SQLiteClient connectToDb ")));
    QVERIFY2(!openErrors.isEmpty(), qPrintable(run.describe(log)));
    const QRegularExpressionMatch named =
        QRegularExpression(QStringLiteral("^ERROR\\|SQLiteClient connectToDb unable to open database "
                                          "file.*: C:\\\\Recorder\\\\+VideoArchive\\.db \\((/.+)\\)$"))
            .match(openErrors.first());
    QVERIFY2(named.hasMatch(), qPrintable(openErrors.first()));
    QCOMPARE(QFileInfo(named.captured(1)).absoluteFilePath(), QFileInfo(database).absoluteFilePath());
    // No database file was made in its place.
    QVERIFY(!QFileInfo::exists(database));

    QVERIFY(QFile::rename(away, database));
    const QString nowLoaded =
        QStringLiteral("The cameras are loaded now, the database did not open at start");
    QVERIFY2(waitForMessage(run, log, nowLoaded), qPrintable(run.describe(log)));
    const int cyclesSoFar = countMessage(log, kCycleEnd);
    QVERIFY2(waitForMessage(run, log, kCycleEnd, cyclesSoFar + 1), qPrintable(run.describe(log)));
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);

    const QStringList messages = logMessages(log);
    const int loadedAt = messages.indexOf(nowLoaded);
    QCOMPARE(messages.at(loadedAt - 1), QStringLiteral("CameraLoader loadCameras 1"));
    QCOMPARE(messages.count(nowLoaded), 1);
    // About two weeks of the three are past the retention: 400 recordings, give or take the
    // clock's position between two of them.
    const int deleted =
        messages.filter(QRegularExpression(QStringLiteral("^File to delete "))).size();
    QVERIFY2(deleted >= 399 && deleted <= 401, qPrintable(QString::number(deleted)));
    QVERIFY(messages.indexOf(QRegularExpression(QStringLiteral("^File to delete .*"))) > loadedAt);
}

void tst_ServiceLife::freeSpaceIsWhatAWriterCanUse_data()
{
    QTest::addColumn<QString>("fileSystem");
    QTest::newRow("tmpfs") << "tmpfs";
    // 5% of the blocks reserved for root: free, but not for the recorder.
    QTest::newRow("ext4 with reserved blocks") << "ext4";
}

// The disk-share policy's free-space figure is statvfs's f_bavail of the archive drive's real
// volume, and its size the volume's size.
void tst_ServiceLife::freeSpaceIsWhatAWriterCanUse()
{
    QFETCH(QString, fileSystem);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    const QString mountPoint = dir.filePath(QStringLiteral("volume"));
    QVERIFY(QDir().mkpath(mountPoint));
    QString error;
    bool mounted = false;
    if (fileSystem == QLatin1String("tmpfs")) {
        mounted =
            runCommand(QStringLiteral("mount"),
                       {"-t", "tmpfs", "-o", "size=1500m", "tidewell-test", mountPoint}, &error);
    } else {
        const QString image = dir.filePath(QStringLiteral("volume.img"));
        mounted = runCommand(QStringLiteral("truncate"), {"-s", "1200M", image}, &error) &&
                  runCommand(QStringLiteral("mkfs.ext4"),
                             {"-q", "-F", "-m", "5", "-E", "lazy_itable_init=0,lazy_journal_init=0",
                              image},
                             &error) &&
                  runCommand(QStringLiteral("mount"), {"-o", "loop", image, mountPoint}, &error);
    }
    if (!mounted) {
        QSKIP(qPrintable("mounting was refused: " + error.trimmed()));
    }
    const auto unmount =
        qScopeGuard([&] { QProcess::execute(QStringLiteral("umount"), {mountPoint}); });

    // A camera on the volume with retention 0 and a share of 1: nothing is deleted, so the
    // volume is the same when the test reads it as when the service measured it.
    SampleInstallation sample(
        {QStringLiteral("--camera"), QStringLiteral("name=Cam 1,days=0,folder=D:\\Video\\Cam1"),
         QStringLiteral("--recordings"), QStringLiteral("10"), QStringLiteral("--share"),
         QStringLiteral("1"), QStringLiteral("--interval"), QStringLiteral("300"),
         QStringLiteral("--drive"), QStringLiteral("D=") + mountPoint});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    QVERIFY2(waitForMessage(run, log, kCycleEnd), qPrintable(run.describe(log)));
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);

    QStorageInfo volume(mountPoint);
    volume.refresh();
    QCOMPARE(QDir::cleanPath(volume.rootPath()), QDir::cleanPath(mountPoint));
    // QStorageInfo reads statvfs: bytesAvailable is f_bavail, bytesFree f_bfree. The log gives
    // megabytes with six decimals, closer than a byte.
    const auto sameFigure = [](const QString& logged, qint64 bytes) {
        bool ok = false;
        const double megabytes = logged.toDouble(&ok);
        return ok && qAbs(megabytes - bytes / 1048576.0) < 1e-6;
    };
    const QString free = lastFigure(log, QStringLiteral("Disk D: has a free size "));
    QVERIFY2(sameFigure(free, volume.bytesAvailable()),
             qPrintable(QStringLiteral("%1 logged, %2 bytes available, %3 bytes free")
                            .arg(free)
                            .arg(volume.bytesAvailable())
                            .arg(volume.bytesFree())));
    const QString total = lastFigure(log, QStringLiteral("Disk D: has a size "));
    QVERIFY2(sameFigure(total, volume.bytesTotal()), qPrintable(total));
    if (fileSystem == QLatin1String("ext4")) {
        QVERIFY(volume.bytesFree() - volume.bytesAvailable() > 50LL * 1024 * 1024);
    }
    QCOMPARE(countMessage(log, QStringLiteral("Disk cleanup not performed, video archive size is "
                                              "valid")),
             1);
}

QTEST_GUILESS_MAIN(tst_ServiceLife)
#include "tst_servicelife.moc"
