// The management switches of the real executable: on a machine without a service manager
// (exact texts on standard output and standard error, and exit codes), and installing and
// uninstalling through the test service manager, which records what the service hands it.

#include "e2e/e2esupport.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <memory>

// Runs the real executable with its management switches and compares the texts on standard output
// and standard error, and the exit code, with exact expectations; one sample installation serves
// every run.
class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void switches_data();
    void switches();
    void installUnderTestServiceManager();

private:
    // Created once in initTestCase; every run takes its registry file and temp root from it.
    std::unique_ptr<SampleInstallation> m_sample;
};

void tst_CommandLine::initTestCase()
{
    // The program opens its log before it looks at the command line, so it needs an
    // installation to write it into.
    m_sample = std::make_unique<SampleInstallation>(
        QStringList{QStringLiteral("--cameras"), QStringLiteral("1"),
                    QStringLiteral("--recordings"), QStringLiteral("1")});
    // Without a sample no run can open its log, so the failure here shows the sample's own error
    // instead of a confusing one later.
    QVERIFY2(m_sample->isValid(), qPrintable(m_sample->errorString()));
}

void tst_CommandLine::switches_data()
{
    // Each row gives the arguments after argument 0, the expected standard output, the expected
    // standard error and the expected exit code.
    QTest::addColumn<QStringList>("arguments");
    // "%1" stands for argument 0, the program as invoked.
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<int>("exitCode");

    const QString usage = QStringLiteral(
        "\n%1 -[i|u|e|s|v|h]\n"
        "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
        "and password\n"
        "\t-u(ninstall)\t: Uninstall the service.\n"
        "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
        "\t-t(erminate)\t: Stop the service.\n"
        "\t-c(ommand) num\t: Send command code num to the service.\n"
        "\t-v(ersion)\t: Print version and status information.\n"
        "\t-h(elp)   \t: Show this help\n"
        "\tNo arguments\t: Start the service.\n");
    const QString status = QStringLiteral(
        "The service\n\tTidewellService\n\t%1\n\nis not installed and not running\n\n");
    const QString notInstalled =
        QStringLiteral("The service TidewellService could not be installed\n");
    const QString notStarted = QStringLiteral("The service TidewellService could not start\n");

    // Help and version succeed with text on standard output only; the install and start rows put
    // their text on standard error only.
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << usage << QString() << 0;
    QTest::newRow("-help") << QStringList{QStringLiteral("-help")} << usage << QString() << 0;
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << status << QString() << 0;
    QTest::newRow("-version") << QStringList{QStringLiteral("-version")} << status << QString()
                              << 0;
    // -1 and -4 as process exit codes.
    QTest::newRow("-i") << QStringList{QStringLiteral("-i")} << QString() << notInstalled << 255;
    QTest::newRow("-install with account")
        << QStringList{QStringLiteral("-install"), QStringLiteral("svc"), QStringLiteral("pw")}
        << QString() << notInstalled << 255;
    QTest::newRow("-u") << QStringList{QStringLiteral("-u")} << QString()
                        << QStringLiteral("The service TidewellService is not installed\n") << 0;
    // With no switch the program tries to start as a service, which fails on a machine without a
    // service manager and gives 252.
    QTest::newRow("no argument") << QStringList{} << QString() << notStarted << 252;
    QTest::newRow("unknown switch is a service start")
        << QStringList{QStringLiteral("--install")} << QString() << notStarted << 252;
}

void tst_CommandLine::switches()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, out);
    QFETCH(QString, err);
    QFETCH(int, exitCode);

    // No environment is passed, so unlike installUnderTestServiceManager the run has no test
    // service manager to talk to.
    TidewellRun run(m_sample->registryFile(), arguments, m_sample->tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    // A 30 s limit turns a hang into a failed row instead of a stuck suite.
    QVERIFY(run.process().waitForFinished(30000));
    // A crashed process has no meaningful exit code or complete output, so this is checked before
    // them.
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);

    const QString program = TidewellRun::executable();
    // QString::arg warns when the text has no placeholder, so it is applied only to rows whose
    // expectation contains %1.
    QCOMPARE(QString::fromLocal8Bit(run.process().readAllStandardOutput()),
             out.contains(QLatin1String("%1")) ? out.arg(program) : out);
    QCOMPARE(QString::fromLocal8Bit(run.process().readAllStandardError()), err);
    QCOMPARE(run.process().exitCode(), exitCode);
}

// Puts the test service manager's library first on LD_LIBRARY_PATH; that library writes the
// services it is handed into a JSON state file, which the test reads back.
void tst_CommandLine::installUnderTestServiceManager()
{
    const QString scmDir = qEnvironmentVariable("TIDEWELL_TEST_SCM_DIR");
    // Fails with the directory shown when TIDEWELL_TEST_SCM_DIR is unset or holds no such library.
    QVERIFY2(QFile::exists(scmDir + QStringLiteral("/libadvapi32.so")), qPrintable(scmDir));
    const QString stateFile = m_sample->tempRoot() + QStringLiteral("/scm-state.json");
    QProcessEnvironment scm;
    scm.insert(QStringLiteral("LD_LIBRARY_PATH"), scmDir);
    scm.insert(QStringLiteral("TIDEWELL_TEST_SCM_STATE"), stateFile);
    const QString program = TidewellRun::executable();

    // Returns the exit code and puts standard output followed by standard error into *out; -1000
    // marks a run that did not start or finish, a value no exit code takes.
    auto runWith = [&](const QString& argument, QString* out) {
        TidewellRun run(m_sample->registryFile(), {argument}, m_sample->tempRoot(), scm);
        if (!run.waitForStarted() || !run.process().waitForFinished(30000)) {
            return -1000;
        }
        *out = QString::fromLocal8Bit(run.process().readAllStandardOutput()) +
               QString::fromLocal8Bit(run.process().readAllStandardError());
        return run.process().exitCode();
    };
    // Reads services.TidewellService from the state file; an empty object means a missing file or
    // no such entry, which the last check treats as uninstalled.
    auto installed = [&]() {
        QFile file(stateFile);
        if (!file.open(QIODevice::ReadOnly)) {
            return QJsonObject();
        }
        return QJsonDocument::fromJson(file.readAll())
            .object()
            .value(QStringLiteral("services"))
            .toObject()
            .value(QStringLiteral("TidewellService"))
            .toObject();
    };

    QString out;
    // The steps depend on one another: -v and -u act on the service that -i recorded in the state
    // file.
    QCOMPARE(runWith(QStringLiteral("-i"), &out), 0);
    QCOMPARE(
        out,
        QStringLiteral("The service TidewellService has been installed under: %1\n").arg(program));
    const QJsonObject service = installed();
    QCOMPARE(service.value(QStringLiteral("description")).toString(),
             QStringLiteral("This is TidewellService."));
    // The start type is left at the host's default: started on demand (3), not automatically.
    QCOMPARE(service.value(QStringLiteral("startType")).toInt(), 3);

    // Nothing started the service after installing it, so the status reads installed and not
    // running.
    QCOMPARE(runWith(QStringLiteral("-v"), &out), 0);
    QCOMPARE(out, QStringLiteral("The service\n\tTidewellService\n\t%1\n\nis installed and not "
                                 "running\n\n")
                      .arg(program));

    QCOMPARE(runWith(QStringLiteral("-u"), &out), 0);
    QCOMPARE(out, QStringLiteral("The service TidewellService has been uninstalled.\n"));
    // Uninstalling must remove the service's entry from the state file, not only print success.
    QVERIFY(installed().isEmpty());
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
