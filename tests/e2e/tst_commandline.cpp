// The management switches of the real executable on a machine without a service manager:
// exact texts on standard output and standard error, and exit codes.

#include "e2e/e2esupport.h"

#include <QtTest>

#include <memory>

class tst_CommandLine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void switches_data();
    void switches();

private:
    std::unique_ptr<SampleInstallation> m_sample;
};

void tst_CommandLine::initTestCase()
{
    // The program opens its log before it looks at the command line, so it needs an
    // installation to write it into.
    m_sample = std::make_unique<SampleInstallation>(
        QStringList{QStringLiteral("--cameras"), QStringLiteral("1"),
                    QStringLiteral("--recordings"), QStringLiteral("1")});
    QVERIFY2(m_sample->isValid(), qPrintable(m_sample->errorString()));
}

void tst_CommandLine::switches_data()
{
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

    TidewellRun run(m_sample->registryFile(), arguments, m_sample->tempRoot());
    QVERIFY2(run.waitForStarted(), qPrintable(run.process().errorString()));
    QVERIFY(run.process().waitForFinished(30000));
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);

    const QString program = TidewellRun::executable();
    QCOMPARE(QString::fromLocal8Bit(run.process().readAllStandardOutput()),
             out.contains(QLatin1String("%1")) ? out.arg(program) : out);
    QCOMPARE(QString::fromLocal8Bit(run.process().readAllStandardError()), err);
    QCOMPARE(run.process().exitCode(), exitCode);
}

QTEST_GUILESS_MAIN(tst_CommandLine)
#include "tst_commandline.moc"
