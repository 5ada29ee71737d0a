// Start-up of the real executable in the foreground ("-e") on generated installations: where the
// installation folder comes from, what the ini file's values make of the start, and the exact
// log lines of each case, read from the daily log file the run wrote; a registry file that
// cannot be read, and a start that leaves the service idle, told on standard error and to the
// service manager.

#include "e2e/e2esupport.h"
#include "e2e/notifysocket.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QDate>
#include <QScopeGuard>
#include <QtTest>

#include <unistd.h>

namespace {

const QString kShareError = QStringLiteral(
    "ERROR|The percentage for the VideoArchive is not set correctly. Set the "
    "percentageVideoArchiveOnDisk greater than 0 and less than 1");
const QString kShareReplaced = QStringLiteral("|percentageVideoArchiveOnDisk was set to 1.0");
const QString kIntervalError =
    QStringLiteral("ERROR|Invalid interval in the variable TimeAfterStartsDeletingFiles ini file");
const QString kStopped = QStringLiteral("|Service is stopped");

// What a start with a usable interval logs after the ini file: the camera loader on the
// database below `folder` (two cameras in these samples).
QStringList cameraLines(const QString& folder)
{
    return {QStringLiteral("|Open database: ") + folder + QStringLiteral("VideoArchive.db"),
            QStringLiteral("|create CameraLoader"),
            QStringLiteral(
                "|Loading cameras SQL request SELECT GIndex, Name, Settings FROM Cameras result 0"),
            QStringLiteral("|CameraLoader loadCameras 2")};
}

// The entries without the log's own opening lines.
QStringList serviceEntries(const QString& logFile)
{
    QStringList entries = logEntries(logFile);
    while (!entries.isEmpty() &&
           (entries.first().startsWith(QLatin1String("|Open log file: ")) ||
            entries.first().startsWith(QLatin1String("|Using log level: ")))) {
        entries.removeFirst();
    }
    return entries;
}

}  // namespace

class tst_Startup : public QObject
{
    Q_OBJECT

private slots:
    void startupLines_data();
    void startupLines();
    void installpathMissing();
    void registryUnreadable_data();
    void registryUnreadable();
    void idleStartSaysWhy_data();
    void idleStartSaysWhy();
};

void tst_Startup::startupLines_data()
{
    QTest::addColumn<QStringList>("generatorArgs");
    QTest::addColumn<QString>("folder");
    // Entries after "Service is start", up to the stop that SIGTERM brings.
    QTest::addColumn<QStringList>("expected");

    const QString recorder = QStringLiteral("C:\\Recorder\\");
    const QString noInterval = QStringLiteral("600000");  // no cycle while the test looks
    const QStringList valid{QStringLiteral("--interval"), noInterval};

    QTest::newRow("valid share and interval") << valid << recorder << cameraLines(recorder);
    QTest::newRow("share 1 is accepted silently")
        << valid + QStringList{QStringLiteral("--share"), QStringLiteral("1")} << recorder
        << cameraLines(recorder);

    const QStringList badShares{QStringLiteral("0"),   QStringLiteral("-0.5"),
                                QStringLiteral("1.5"), QStringLiteral("abc"),
                                QStringLiteral("0,5"), QStringLiteral("0.5x")};
    for (const QString& share : badShares) {
        QTest::addRow("share %s", qPrintable(share))
            << valid + QStringList{QStringLiteral("--share"), share} << recorder
            << QStringList{kShareError, kShareReplaced} + cameraLines(recorder);
    }
    QTest::newRow("share missing")
        << valid + QStringList{QStringLiteral("--omit"), QStringLiteral("share")} << recorder
        << QStringList{kShareError, kShareReplaced} + cameraLines(recorder);

    QTest::newRow("interval 0") << QStringList{QStringLiteral("--interval"), QStringLiteral("0")}
                                << recorder << QStringList{kIntervalError, kStopped};
    QTest::newRow("interval missing")
        << QStringList{QStringLiteral("--omit"), QStringLiteral("interval")} << recorder
        << QStringList{kIntervalError, kStopped};
    QTest::newRow("interval not a whole number")
        << QStringList{QStringLiteral("--interval"), QStringLiteral("1500.5")} << recorder
        << QStringList{kIntervalError, kStopped};
    QTest::newRow("share and interval invalid")
        << QStringList{QStringLiteral("--share"), QStringLiteral("abc"),
                       QStringLiteral("--interval"), QStringLiteral("-1")}
        << recorder << QStringList{kShareError, kShareReplaced, kIntervalError, kStopped};

    // Broken values in the file prove that no key is read when the file is missing.
    QTest::newRow("ini missing")
        << QStringList{QStringLiteral("--no-ini")} << recorder
        << QStringList{
               QStringLiteral("ERROR|C:\\Recorder\\zarelraduzoraz.ini ini file was not find"),
               kStopped};

    QTest::newRow("Installpath only under the fallback key")
        << valid + QStringList{QStringLiteral("--registry-key"), QStringLiteral("fallback"),
                               QStringLiteral("--install-path"), QStringLiteral("C:\\Fallback")}
        << QStringLiteral("C:\\Fallback\\") << cameraLines(QStringLiteral("C:\\Fallback\\"));

    // Format directives in the folder would print garbage, or write memory ("%n"), if the folder
    // were taken as a format anywhere.
    const QString percent = QStringLiteral("C:\\Rec%s%n 100%");
    QTest::newRow("percent signs in the folder")
        << valid + QStringList{QStringLiteral("--install-path"), percent} << percent + "\\"
        << cameraLines(percent + "\\");
    QTest::newRow("percent signs in the folder, ini missing")
        << QStringList{QStringLiteral("--install-path"), percent, QStringLiteral("--no-ini")}
        << percent + "\\"
        << QStringList{QStringLiteral("ERROR|") + percent +
                           QStringLiteral("\\zarelraduzoraz.ini ini file was not find"),
                       kStopped};
}

void tst_Startup::startupLines()
{
    QFETCH(QStringList, generatorArgs);
    QFETCH(QString, folder);
    QFETCH(QStringList, expected);

    SampleInstallation sample(QStringList{QStringLiteral("--cameras"), QStringLiteral("2"),
                                          QStringLiteral("--recordings"), QStringLiteral("4")} +
                              generatorArgs);
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));

    const QStringList started =
        QStringList{QStringLiteral("|") + folder, QStringLiteral("|Service has been created"),
                    QStringLiteral("|Service is start")} +
        expected;
    QString log;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(log = run.findLogFile(sample.installDir())).isEmpty() || !run.isRunning(), 20000);
    QTRY_VERIFY_WITH_TIMEOUT(serviceEntries(log).size() >= started.size() || !run.isRunning(),
                             20000);
    // The process stays up after a failed start, as it does after a good one.
    QVERIFY2(run.isRunning() && serviceEntries(log).size() >= started.size(),
             qPrintable(run.describe(log)));

    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), 0);

    QStringList entries = serviceEntries(log);
    QVERIFY(!entries.isEmpty());
    const QString closing = entries.takeLast();
    QCOMPARE(entries, started + QStringList{kStopped});
    QVERIFY2(
        closing.startsWith(QLatin1String("|Close log file: ")) &&
            closing.endsWith(QLatin1Char('/') + QString::number(run.pid()) + QLatin1String(".log")),
        qPrintable(closing));
}

// With no "Installpath" the installation folder is "\" alone, the root: the ini file is looked
// for there and the log is written below /videolog. Runs only where that can be written; the
// run's own log file and the folders it leaves empty are removed afterwards.
void tst_Startup::installpathMissing()
{
    if (QFileInfo::exists(QStringLiteral("/zarelraduzoraz.ini"))) {
        QSKIP("this machine has an ini file at the root");
    }
    const QFileInfo root(QStringLiteral("/"));
    const QFileInfo videolog(QStringLiteral("/videolog"));
    if (!(videolog.exists() ? videolog.isWritable() : root.isWritable())) {
        QSKIP("the log of a run without Installpath goes below /videolog, which cannot be written");
    }

    SampleInstallation sample({QStringLiteral("--registry-key"), QStringLiteral("none"),
                               QStringLiteral("--cameras"), QStringLiteral("1"),
                               QStringLiteral("--recordings"), QStringLiteral("1")});
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));

    QString log;
    auto cleanup = qScopeGuard([&] {
        // rmdir fails on a folder that still holds anything, such as another run's log.
        if (!log.isEmpty()) {
            QFile::remove(log);
            QDir dir = QFileInfo(log).dir();
            for (int level = 0; level < 3 && dir.rmdir(dir.absolutePath()); ++level) {
                dir.cdUp();
            }
        }
        // The run's instance lock in the state folder beside the log.
        const QString state = QStringLiteral("/videolog/Tidewell/state");
        QFile::remove(state + QStringLiteral("/tidewell.lock"));
        QDir dir(state);
        for (int level = 0; level < 3 && dir.rmdir(dir.absolutePath()); ++level) {
            dir.cdUp();
        }
    });
    QTRY_VERIFY_WITH_TIMEOUT(
        !(log = run.findLogFile(QStringLiteral("/"))).isEmpty() || !run.isRunning(), 20000);
    const QStringList started{QStringLiteral("|\\"), QStringLiteral("|Service has been created"),
                              QStringLiteral("|Service is start"),
                              QStringLiteral("ERROR|\\zarelraduzoraz.ini ini file was not find"),
                              kStopped};
    QTRY_VERIFY_WITH_TIMEOUT(serviceEntries(log).size() >= started.size() || !run.isRunning(),
                             20000);
    QVERIFY2(run.isRunning() && serviceEntries(log).size() >= started.size(),
             qPrintable(run.describe(log)));

    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);
    QStringList entries = serviceEntries(log);
    QVERIFY(!entries.isEmpty());
    QVERIFY(entries.takeLast().startsWith(QLatin1String("|Close log file: /videolog/Tidewell/")));
    QCOMPARE(entries, started + QStringList{kStopped});
}

void tst_Startup::registryUnreadable_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("reason");

    QTest::newRow("missing") << "missing"
                             << "No such file or directory";
    QTest::newRow("a folder") << "folder"
                              << "Is a directory";
    QTest::newRow("not readable by the service's user") << "unreadable"
                                                        << "Permission denied";
    QTest::newRow("default file, TIDEWELL_REGISTRY unset") << "default"
                                                           << "No such file or directory";
}

// Without a registry file the installation cannot be found: one line on standard error naming
// the file and why, exit code 2, and nothing created, neither below the temporary folder nor
// the log tree below /videolog that such a run used to leave at the file-system root.
void tst_Startup::registryUnreadable()
{
    QFETCH(QString, kind);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY2(dir.isValid(), qPrintable(dir.errorString()));
    QString registry = dir.filePath(QStringLiteral("registry.ini"));
    QStringList program{TidewellRun::executable(), QStringLiteral("-e")};
    if (kind == QLatin1String("folder")) {
        registry = dir.path();
    } else if (kind == QLatin1String("default")) {
        registry = QStringLiteral("/etc/tidewell/registry.ini");
        if (QFileInfo::exists(registry)) {
            QSKIP("this machine has /etc/tidewell/registry.ini");
        }
    } else if (kind == QLatin1String("unreadable")) {
        QFile file(registry);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[Drives]\nC=/srv\n");
        file.close();
        QVERIFY(file.setPermissions(QFileDevice::WriteOwner));
        QVERIFY(QFile::setPermissions(dir.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                      QFileDevice::ExeOwner |
                                                      QFileDevice::ExeOther));
        if (::geteuid() == 0) {
            // Root reads any file: run as nobody, as a service with a user of its own would.
            program =
                QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=65534"),
                            QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups")} +
                program;
        }
    }

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("TIDEWELL_REGISTRY"));
    if (kind != QLatin1String("default")) {
        env.insert(QStringLiteral("TIDEWELL_REGISTRY"), registry);
    }
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(dir.path());
    process.start(program.takeFirst(), program);
    QVERIFY2(process.waitForFinished(30000), qPrintable(process.errorString()));
    const QString stderrText = QString::fromLocal8Bit(process.readAllStandardError());
    if (kind == QLatin1String("unreadable") && ::geteuid() == 0 &&
        stderrText.contains(QLatin1String("setpriv"))) {
        QSKIP(qPrintable("cannot run as an unprivileged user: " + stderrText));
    }
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 2);
    QCOMPARE(stderrText, QStringLiteral("tidewell: cannot read the registry file %1: %2 "
                                        "(TIDEWELL_REGISTRY names the file; see the README)\n")
                             .arg(registry, reason));
    QCOMPARE(process.readAllStandardOutput(), QByteArray());

    const QStringList left =
        QDir(dir.path())
            .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    QCOMPARE(left,
             kind == QLatin1String("unreadable") ? QStringList{"registry.ini"} : QStringList());
    const QString rootLog = QStringLiteral("/videolog/Tidewell/%1/%2.log")
                                .arg(QDate::currentDate().toString(QStringLiteral("yyyy-MM-dd")))
                                .arg(process.processId());
    QVERIFY2(!QFileInfo::exists(rootLog), qPrintable(rootLog));
}

void tst_Startup::idleStartSaysWhy_data()
{
    QTest::addColumn<QStringList>("generatorArgs");
    QTest::addColumn<QString>("reason");  // %1: the installation's local folder

    QTest::newRow("ini missing") << QStringList{QStringLiteral("--no-ini")}
                                 << QStringLiteral(
                                        "the ini file %1/zarelraduzoraz.ini does not "
                                        "exist");
    QTest::newRow("interval invalid")
        << QStringList{QStringLiteral("--interval"), QStringLiteral("-5")}
        << QStringLiteral(
               "TimeAfterStartsDeletingFiles in %1/zarelraduzoraz.ini is not a whole "
               "number of milliseconds above 0");
}

// A start that leaves the service idle (as it always has) names the local ini file on standard
// error, where the journal picks it up, and in the status systemd shows; the process stays up,
// ready, until it is stopped.
void tst_Startup::idleStartSaysWhy()
{
    QFETCH(QStringList, generatorArgs);
    QFETCH(QString, reason);

    SampleInstallation sample(QStringList{QStringLiteral("--cameras"), QStringLiteral("1"),
                                          QStringLiteral("--recordings"), QStringLiteral("2")} +
                              generatorArgs);
    QVERIFY2(sample.isValid(), qPrintable(sample.errorString()));
    reason = reason.arg(sample.installDir());
    NotifySocket socket;
    QVERIFY2(socket.isValid(), qPrintable(socket.errorString()));
    QProcessEnvironment env;
    env.insert(QStringLiteral("NOTIFY_SOCKET"), socket.path());

    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot(), env);
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QTRY_VERIFY_WITH_TIMEOUT(socket.messages().contains("READY=1") || !run.isRunning(), 20000);
    QVERIFY2(run.isRunning(), qPrintable(run.describe(run.findLogFile(sample.installDir()))));
    QCOMPARE(socket.messages(),
             (QStringList{QStringLiteral("STATUS=Not cleaning: ") + reason +
                              QStringLiteral("; restart the service once it is mended"),
                          QStringLiteral("READY=1")}));
    QVERIFY(run.terminateAndWait());
    QCOMPARE(run.process().exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(run.process().readAllStandardError()),
             QStringLiteral("tidewell: start failed, ") + reason +
                 QStringLiteral("; the service stays idle, without cleaning, until it is "
                                "restarted\n"));
    QCOMPARE(socket.messages().last(), QStringLiteral("STOPPING=1"));
    QCOMPARE(countMessage(run.findLogFile(sample.installDir()), kStopped.mid(1)), 2);
}

QTEST_GUILESS_MAIN(tst_Startup)
#include "tst_startup.moc"
