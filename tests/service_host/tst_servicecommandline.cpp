// The service program's command line, run as a separate process: messages on
// stdout and stderr byte for byte, exit codes, and what reached the test service
// manager (through its state file). Rows marked "scm" put the test service
// manager on the child's library path; the others run without any "advapi32".
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Path of the test service executable, fixed at build time. Each row starts it as the child
// process, and expand() puts it in for "@PROG@".
const QString program = QStringLiteral(TESTSERVICE_PATH);

// The help text the program is expected to print for -h, byte for byte. "@PROG@" stands where the
// program's path goes and is filled in by expand() before the comparison.
const char* const usage =
    "\n@PROG@ -[i|u|e|s|v|h]\n"
    "\t-i(nstall) [account] [password]\t: Install the service, optionally using given account "
    "and password\n"
    "\t-u(ninstall)\t: Uninstall the service.\n"
    "\t-e(xec)\t\t: Run as a regular application. Useful for debugging.\n"
    "\t-t(erminate)\t: Stop the service.\n"
    "\t-c(ommand) num\t: Send command code num to the service.\n"
    "\t-v(ersion)\t: Print version and status information.\n"
    "\t-h(elp)   \t: Show this help\n"
    "\tNo arguments\t: Start the service.\n";

// A whole output, byte for byte, as a pattern.
QString exactly(const QByteArray& bytes)
{
    // \A and \z anchor the pattern to the whole of stderr, and escape() makes every byte literal.
    // For example, exactly("") matches only an empty stderr. The bytes are decoded with the local
    // 8-bit codec, as exec() decodes the child's stderr.
    return QStringLiteral("\\A") + QRegularExpression::escape(QString::fromLocal8Bit(bytes)) +
           QStringLiteral("\\z");
}

// Takes the text by value, so the row's own data stays unchanged. "@PROG@" becomes the path as
// given, and "@EXE@" becomes the canonical path with links resolved. The install message shows the
// canonical path, while -v shows the path as given.
QByteArray expand(QByteArray text)
{
    text.replace("@PROG@", program.toLocal8Bit());
    text.replace("@EXE@", QFileInfo(program).canonicalFilePath().toLocal8Bit());
    return text;
}

// One installed service record as the host's install would leave it.
QJsonObject installed(int state, const QJsonObject& extra = QJsonObject())
{
    // The state values follow exec_data's naming: 4 is used for a running record and 1 for a
    // stopped one. The other fields repeat what install() expects after a plain "-i".
    QJsonObject record{{"displayName", "TestService"},
                       {"serviceType", 0x110},
                       {"startType", 3},
                       {"errorControl", 1},
                       {"binaryPath", "\"x\""},
                       {"state", state}};
    // insert() replaces existing keys, so `extra` can both override defaults and add fields such
    // as "stopPendingQueries".
    for (auto it = extra.begin(); it != extra.end(); ++it)
        record.insert(it.key(), it.value());
    return record;
}

// Builds the whole state file as compact JSON. An empty `failures` arms nothing. For example,
// {{"CreateServiceW", 5}} makes every CreateServiceW call fail with last error 5.
QByteArray stateText(const QJsonObject& services, const QJsonObject& failures = QJsonObject())
{
    return QJsonDocument(QJsonObject{{"services", services}, {"failures", failures}})
        .toJson(QJsonDocument::Compact);
}

// What one child run produced. exitCode stays -1 and both outputs stay empty when the child timed
// out or crashed, so the comparisons that follow fail.
struct Result
{
    QByteArray out;
    QByteArray err;
    int exitCode = -1;
};

}  // namespace

// Each check starts the program as a fresh process, so nothing carries over between rows except
// the state file inside m_dir.
class tst_ServiceCommandLine : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function call, once per data row, so every row gets its own empty
    // directory and no state file.
    void init();

    void exec_data();
    void exec();

    void install_data();
    void install();
    void sendsControls_data();
    void sendsControls();
    void nameAdjustments_data();
    void nameAdjustments();
    void consoleStartPassesArguments();
    void dispatcherErrorGoesToEventLog();

    void foregroundStopsOnSignal_data();
    void foregroundStopsOnSignal();

private:
    // The file exists only once writeState() has written it or the test service manager has saved
    // its state into it.
    QString statePath() const { return m_dir->filePath(QStringLiteral("scm.json")); }
    void writeState(const QByteArray& json);
    QJsonObject readState() const;
    Result run(const QStringList& arguments, bool withManager,
               const QStringList& environment = QStringList());
    QProcessEnvironment childEnvironment(bool withManager, const QStringList& extra) const;

    // Replacing it in init() destroys the previous QTemporaryDir, which removes that directory and
    // its state file.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_ServiceCommandLine::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY2(m_dir->isValid(), qPrintable(m_dir->errorString()));
    QVERIFY(QFileInfo::exists(program));
}

// QSaveFile writes to a temporary file and renames it on commit(), so no reader ever sees
// half-written JSON.
void tst_ServiceCommandLine::writeState(const QByteArray& json)
{
    QSaveFile file(statePath());
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(json);
    QVERIFY(file.commit());
}

// A missing file, such as after a row that wrote no state and never reached the manager, gives an
// empty object. Later value() lookups on it then yield undefined values.
QJsonObject tst_ServiceCommandLine::readState() const
{
    QFile file(statePath());
    if (!file.open(QIODevice::ReadOnly))
        return QJsonObject();
    return QJsonDocument::fromJson(file.readAll()).object();
}

// Builds the child's environment from the test's own.
QProcessEnvironment tst_ServiceCommandLine::childEnvironment(bool withManager,
                                                             const QStringList& extra) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The inherited library path and state variable are removed, so a row without the manager can
    // find no "advapi32" and no state file from the outer environment.
    environment.remove(QStringLiteral("LD_LIBRARY_PATH"));
    environment.remove(QStringLiteral("TIDEWELL_TEST_SCM_STATE"));
    if (withManager) {
        // TEST_SCM_DIR must name the folder holding libadvapi32.so, the library the host loads as
        // "advapi32".
        environment.insert(QStringLiteral("LD_LIBRARY_PATH"), qEnvironmentVariable("TEST_SCM_DIR"));
        environment.insert(QStringLiteral("TIDEWELL_TEST_SCM_STATE"), statePath());
    }
    for (const QString& assignment : extra) {
        // Splits at the first '=' only, so "TESTSERVICE_NAME=a=b" sets TESTSERVICE_NAME to "a=b".
        // An empty value such as "TESTSERVICE_DESCRIPTION=" still sets the variable.
        const int equals = assignment.indexOf(QLatin1Char('='));
        environment.insert(assignment.left(equals), assignment.mid(equals + 1));
    }
    return environment;
}

// Runs the child to completion and collects stdout, stderr and the exit code.
Result tst_ServiceCommandLine::run(const QStringList& arguments, bool withManager,
                                   const QStringList& environment)
{
    QProcess process;
    process.setProcessEnvironment(childEnvironment(withManager, environment));
    process.start(program, arguments);
    Result result;
    // Allows 60 s. The child's stderr goes to the warning so a hang or crash can be diagnosed. The
    // default Result then makes the row fail.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        qWarning() << "child did not finish normally:" << process.readAllStandardError();
        return result;
    }
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    result.exitCode = process.exitCode();
    return result;
}

// `state` is written to the state file before the run. `out` is compared exactly after expand().
// `err` is a regular expression matched against stderr.
void tst_ServiceCommandLine::exec_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("withManager");
    QTest::addColumn<QByteArray>("state");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QString>("err");
    QTest::addColumn<int>("exitCode");

    // An empty state means no state file is written; exec() tests isEmpty().
    const QByteArray none;
    const QStringList noEnv;
    const QString noErr = exactly("");
    // The message expected whenever the program ends up trying to run as a service and fails;
    // those rows expect exit code 252.
    const QByteArray notStarted = "The service TestService could not start\n";
    const QJsonObject running{{"TestService", installed(4)}};
    const QJsonObject stopped{{"TestService", installed(1)}};

    // Without any "advapi32": the table is not available.
    QTest::newRow("none: no argument")
        << QStringList() << false << none << noEnv << QByteArray() << exactly(notStarted) << 252;
    // Without the service manager, every install attempt fails with exit code 255, whatever the
    // account arguments.
    QTest::newRow("none: -i") << QStringList{"-i"} << false << none << noEnv << QByteArray()
                              << exactly("The service TestService could not be installed\n") << 255;
    QTest::newRow("none: -install bob")
        << QStringList{"-install", "bob"} << false << none << noEnv << QByteArray()
        << exactly("The service TestService could not be installed\n") << 255;
    // Uninstalling without a manager is not an error: the program says the service is not
    // installed and exits 0.
    QTest::newRow("none: -u") << QStringList{"-u"} << false << none << noEnv << QByteArray()
                              << exactly("The service TestService is not installed\n") << 0;
    // -v prints to stdout even without a manager, showing the name and the program path as given.
    QTest::newRow("none: -v") << QStringList{"-v"} << false << none << noEnv
                              << QByteArray(
                                     "The service\n\tTestService\n\t@PROG@\n\n"
                                     "is not installed and not running\n\n")
                              << noErr << 0;
    // The text in parentheses comes from the system error and is matched loosely; only the line's
    // shape and its single newline are fixed.
    QTest::newRow("none: -t") << QStringList{"-t"} << false << none << noEnv << QByteArray()
                              << QStringLiteral(
                                     "\\AThe service could not be stopped\\. \\([^\n]*\\)\n\\z")
                              << 0;
    // -p, -r and -c print nothing and exit 0 when no manager is present.
    QTest::newRow("none: -p") << QStringList{"-p"} << false << none << noEnv << QByteArray()
                              << noErr << 0;
    QTest::newRow("none: -r") << QStringList{"-r"} << false << none << noEnv << QByteArray()
                              << noErr << 0;
    QTest::newRow("none: -c 5") << QStringList{"-c", "5"} << false << none << noEnv << QByteArray()
                                << noErr << 0;
    // Commands are recognised only with one dash and in lower case. "-I", "--install", "install"
    // and "-H" therefore fall through to a service start, which fails here.
    QTest::newRow("none: -I is no command") << QStringList{"-I"} << false << none << noEnv
                                            << QByteArray() << exactly(notStarted) << 252;
    QTest::newRow("none: --install is no command")
        << QStringList{"--install"} << false << none << noEnv << QByteArray() << exactly(notStarted)
        << 252;
    QTest::newRow("none: install is no command") << QStringList{"install"} << false << none << noEnv
                                                 << QByteArray() << exactly(notStarted) << 252;
    QTest::newRow("none: -H is no command") << QStringList{"-H"} << false << none << noEnv
                                            << QByteArray() << exactly(notStarted) << 252;

    // Help goes to stdout with exit code 0 and needs no manager.
    QTest::newRow("-h") << QStringList{"-h"} << false << none << noEnv << QByteArray(usage) << noErr
                        << 0;
    // Arguments after -help are ignored.
    QTest::newRow("-help") << QStringList{"-help", "x"} << false << none << noEnv
                           << QByteArray(usage) << noErr << 0;

    // Foreground run: start() prints "start" and the application's arguments.
    const QStringList quitAtOnce{"TESTSERVICE_EXIT_CODE=0"};
    // The printed arguments begin with the program path, as QCoreApplication::arguments() gives
    // them. TESTSERVICE_EXIT_CODE=0 makes start() end the event loop at once.
    QTest::newRow("-e") << QStringList{"-e"} << false << none << quitAtOnce
                        << QByteArray("start|@PROG@\n") << noErr << 0;
    // Everything after -exec passes through to the application unchanged, including a second "-e"
    // and "b c" kept as one argument.
    QTest::newRow("-exec with arguments")
        << QStringList{"-exec", "a", "-e", "b c"} << false << none << quitAtOnce
        << QByteArray("start|@PROG@|a|-e|b c\n") << noErr << 0;
    // The event loop's result becomes the process exit code.
    QTest::newRow("-e returns the loop's result")
        << QStringList{"-e"} << false << none << QStringList{"TESTSERVICE_EXIT_CODE=7"}
        << QByteArray("start|@PROG@\n") << noErr << 7;
    // The service program leaves last error 2, whose system text appears in parentheses, and the
    // run exits with 255.
    QTest::newRow("-e without an application")
        << QStringList{"-e"} << false << none << QStringList{"TESTSERVICE_NO_APP=1"} << QByteArray()
        << exactly("The service could not be executed. (No such file or directory)\n") << 255;

    // With the test service manager.
    QTest::newRow("scm: -i") << QStringList{"-i"} << true << none << noEnv
                             << QByteArray(
                                    "The service TestService has been installed under: @EXE@\n")
                             << noErr << 0;
    // Installing over an existing record is reported on stderr but still exits 0, and the account
    // argument is ignored.
    QTest::newRow("scm: -i already installed")
        << QStringList{"-i", "bob"} << true << stateText(stopped) << noEnv << QByteArray()
        << exactly("The service TestService is already installed\n") << 0;
    // CreateServiceW fails with error 5, so the install fails with exit code 255.
    QTest::newRow("scm: -i refused")
        << QStringList{"-i"} << true << stateText({}, {{"CreateServiceW", 5}}) << noEnv
        << QByteArray() << exactly("The service TestService could not be installed\n") << 255;
    QTest::newRow("scm: -u") << QStringList{"-u"} << true << stateText(stopped) << noEnv
                             << QByteArray("The service TestService has been uninstalled.\n")
                             << noErr << 0;
    // DeleteService is armed to fail, so uninstalling ends with exit code 255.
    QTest::newRow("scm: -uninstall refused")
        << QStringList{"-uninstall"} << true << stateText(stopped, {{"DeleteService", 5}}) << noEnv
        << QByteArray() << exactly("The service TestService could not be uninstalled\n") << 255;
    QTest::newRow("scm: -u not installed")
        << QStringList{"-u"} << true << none << noEnv << QByteArray()
        << exactly("The service TestService is not installed\n") << 0;
    // A record in state 4 is reported as running.
    QTest::newRow("scm: -version running")
        << QStringList{"-version"} << true << stateText(running) << noEnv
        << QByteArray("The service\n\tTestService\n\t@PROG@\n\nis installed and running\n\n")
        << noErr << 0;
    // State 3, named stop pending in this row, is still reported as running. The five
    // stopPendingQueries keep each status query seeing that state.
    QTest::newRow("scm: -v stop pending counts as running")
        << QStringList{"-v"} << true
        << stateText({{"TestService", installed(3, {{"stopPendingQueries", 5}})}}) << noEnv
        << QByteArray("The service\n\tTestService\n\t@PROG@\n\nis installed and running\n\n")
        << noErr << 0;
    QTest::newRow("scm: -v stopped")
        << QStringList{"-v"} << true << stateText(stopped) << noEnv
        << QByteArray("The service\n\tTestService\n\t@PROG@\n\nis installed and not running\n\n")
        << noErr << 0;
    // Stopping a running service prints nothing and exits 0.
    QTest::newRow("scm: -t running")
        << QStringList{"-t"} << true << stateText(running) << noEnv << QByteArray() << noErr << 0;
    // The manager refuses the stop with 1062, which the program formats through the system's error
    // text and prints before the general failure line. The exit code is still 0.
    QTest::newRow("scm: -terminate not running")
        << QStringList{"-terminate"} << true << stateText(stopped) << noEnv << QByteArray()
        << QStringLiteral(
               "\\Astopping \\(Unknown error 1062\\)\n"
               "The service could not be stopped\\. \\([^\n]*\\)\n\\z")
        << 0;
    // Pausing a stopped service is silent and exits 0.
    QTest::newRow("scm: -p not running")
        << QStringList{"-p"} << true << stateText(stopped) << noEnv << QByteArray() << noErr << 0;
    // Started from a console with the service installed, the program asks the manager to start it
    // and exits 0 without output.
    QTest::newRow("scm: no argument, installed and stopped")
        << QStringList() << true << stateText(stopped) << noEnv << QByteArray() << noErr << 0;
    // Both a missing record and an already running one make the start fail with 252.
    QTest::newRow("scm: no argument, not installed")
        << QStringList() << true << none << noEnv << QByteArray() << exactly(notStarted) << 252;
    QTest::newRow("scm: no argument, already running")
        << QStringList() << true << stateText(running) << noEnv << QByteArray()
        << exactly(notStarted) << 252;
}

// Runs one exec_data row.
void tst_ServiceCommandLine::exec()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, withManager);
    QFETCH(QByteArray, state);
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, out);
    QFETCH(QString, err);
    QFETCH(int, exitCode);

    if (!state.isEmpty())
        writeState(state);
    const Result result = run(arguments, withManager, environment);
    QCOMPARE(result.out, expand(out));
    // On a mismatch, the raw stderr becomes the failure message.
    QVERIFY2(QRegularExpression(err).match(QString::fromLocal8Bit(result.err)).hasMatch(),
             result.err.constData());
    QCOMPARE(result.exitCode, exitCode);
}

// `account` and `password` are the values expected in the stored record, and null means none was
// passed. Plain names get ".\" in front, and names that already hold a backslash are kept.
// "LocalSystem" and "NT AUTHORITY\LocalSystem" are stored as no account, with the password dropped
// and type 0x110. Any stored account comes with type 0x10.
void tst_ServiceCommandLine::install_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QJsonValue>("account");
    QTest::addColumn<QJsonValue>("password");
    QTest::addColumn<int>("serviceType");
    QTest::addColumn<QJsonValue>("storedDescription");

    const QJsonValue null(QJsonValue::Null);
    const QString text = QStringLiteral("Runs the host's tests.");
    QTest::newRow("no account") << QStringList{"-i"} << text << null << null << 0x110
                                << QJsonValue(text);
    QTest::newRow("bob") << QStringList{"-i", "bob"} << text << QJsonValue(".\\bob") << null << 0x10
                         << QJsonValue(text);
    QTest::newRow("bob with password")
        << QStringList{"-install", "bob", "secret"} << text << QJsonValue(".\\bob")
        << QJsonValue("secret") << 0x10 << QJsonValue(text);
    QTest::newRow("DOMAIN\\bob") << QStringList{"-i", "DOMAIN\\bob", "secret"} << text
                                 << QJsonValue("DOMAIN\\bob") << QJsonValue("secret") << 0x10
                                 << QJsonValue(text);
    QTest::newRow("LocalSystem") << QStringList{"-i", "LocalSystem", "secret"} << text << null
                                 << null << 0x110 << QJsonValue(text);
    QTest::newRow("NT AUTHORITY\\LocalSystem") << QStringList{"-i", "NT AUTHORITY\\LocalSystem"}
                                               << text << null << null << 0x110 << QJsonValue(text);
    // The match for the system account is case-sensitive, so this name is treated as an ordinary
    // account.
    QTest::newRow("localsystem is an account")
        << QStringList{"-i", "localsystem"} << text << QJsonValue(".\\localsystem") << null << 0x10
        << QJsonValue(text);
    // An empty account drops the password as well.
    QTest::newRow("password without account")
        << QStringList{"-i", "", "secret"} << text << null << null << 0x110 << QJsonValue(text);
    // The empty description reaches the child as a set but empty variable and is stored as no
    // description at all.
    QTest::newRow("no description")
        << QStringList{"-i"} << QString() << null << null << 0x110 << null;
}

void tst_ServiceCommandLine::install()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, description);
    QFETCH(QJsonValue, account);
    QFETCH(QJsonValue, password);
    QFETCH(int, serviceType);
    QFETCH(QJsonValue, storedDescription);

    const QString exe = QFileInfo(program).canonicalFilePath();
    const Result result =
        run(arguments, true, {QStringLiteral("TESTSERVICE_DESCRIPTION=") + description});
    QCOMPARE(result.err, QByteArray());
    // The message shows the plain path; the service manager gets it quoted.
    QCOMPARE(result.out,
             "The service TestService has been installed under: " + exe.toLocal8Bit() + "\n");
    QCOMPARE(result.exitCode, 0);

    const QJsonObject services = readState().value("services").toObject();
    // Exactly one service is installed, under the service's name.
    QCOMPARE(services.keys(), QStringList{"TestService"});
    const QJsonObject record = services.value("TestService").toObject();
    QCOMPARE(record.value("displayName").toString(), QStringLiteral("TestService"));
    // The stored binary path is the canonical path wrapped in double quotes.
    QCOMPARE(record.value("binaryPath").toString(), QLatin1Char('"') + exe + QLatin1Char('"'));
    QCOMPARE(record.value("serviceType").toInt(), serviceType);
    QCOMPARE(record.value("startType").toInt(), 3);
    QCOMPARE(record.value("errorControl").toInt(), 1);
    QCOMPARE(record.value("account"), account);
    QCOMPARE(record.value("password"), password);
    QCOMPARE(record.value("description"), storedDescription);
}

// `controls` lists the codes the manager recorded, in order, and `stateAfter` is the record's
// state afterwards.
void tst_ServiceCommandLine::sendsControls_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("stateBefore");
    QTest::addColumn<QVariantList>("controls");
    QTest::addColumn<int>("stateAfter");

    // "-c n" arrives as 128 + n. A missing or non-numeric number counts as 0 and gives 128; 5
    // gives 133 and 127 gives 255. With 200 or -1, nothing reaches the manager.
    QTest::newRow("-c without number") << QStringList{"-c"} << 4 << QVariantList{128} << 4;
    QTest::newRow("-c abc") << QStringList{"-c", "abc"} << 4 << QVariantList{128} << 4;
    QTest::newRow("-c 5") << QStringList{"-c", "5"} << 4 << QVariantList{133} << 4;
    QTest::newRow("-command 127") << QStringList{"-command", "127"} << 4 << QVariantList{255} << 4;
    QTest::newRow("-c 200") << QStringList{"-c", "200"} << 4 << QVariantList{} << 4;
    QTest::newRow("-c -1") << QStringList{"-c", "-1"} << 4 << QVariantList{} << 4;
    // A stopped service receives no user control.
    QTest::newRow("-c 5 while stopped") << QStringList{"-c", "5"} << 1 << QVariantList{} << 1;
    // Pause sends 2 and leaves state 7. Resume sends 3 from state 7 back to 4. Stop sends 1 and
    // leaves state 1.
    QTest::newRow("-p") << QStringList{"-p"} << 4 << QVariantList{2} << 7;
    QTest::newRow("-pause") << QStringList{"-pause"} << 4 << QVariantList{2} << 7;
    QTest::newRow("-r") << QStringList{"-r"} << 7 << QVariantList{3} << 4;
    QTest::newRow("-resume") << QStringList{"-resume"} << 7 << QVariantList{3} << 4;
    QTest::newRow("-t") << QStringList{"-t"} << 4 << QVariantList{1} << 1;
}

void tst_ServiceCommandLine::sendsControls()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, stateBefore);
    QFETCH(QVariantList, controls);
    QFETCH(int, stateAfter);

    // Each row starts from one installed record in `stateBefore`, with no controls recorded.
    writeState(stateText({{"TestService", installed(stateBefore)}}));
    const Result result = run(arguments, true);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    const QJsonObject record =
        readState().value("services").toObject().value("TestService").toObject();
    QCOMPARE(record.value("controls").toArray().toVariantList(), controls);
    QCOMPARE(record.value("state").toInt(), stateAfter);
}

// `installedAs` is the key the manager stores, and `printedAs` is the name as the program prints
// it.
void tst_ServiceCommandLine::nameAdjustments_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("warning");
    QTest::addColumn<QString>("installedAs");
    QTest::addColumn<QByteArray>("printedAs");

    // 255 'a's followed by 45 'b's, so the truncated name is exactly the 'a' run.
    const QString longName = QString(255, QLatin1Char('a')) + QString(45, QLatin1Char('b'));
    QTest::newRow("300 characters")
        << longName << QByteArray("QtService: 'name' is longer than 255 characters.\n")
        << QString(255, QLatin1Char('a')) << QByteArray(255, 'a');
    // The backslash becomes U+0000, where every C string of the name ends.
    QTest::newRow("backslash") << QStringLiteral("a\\b")
                               << QByteArray("QtService: 'name' contains backslashes '\\'.\n")
                               << QStringLiteral("a") << QByteArray("a");
}

// The same adjusted name must be used by both runs. The -v run finds the record that the -i run
// saved, since both share this row's state file.
void tst_ServiceCommandLine::nameAdjustments()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, warning);
    QFETCH(QString, installedAs);
    QFETCH(QByteArray, printedAs);

    const QStringList environment{QStringLiteral("TESTSERVICE_NAME=") + name};
    Result result = run({"-i"}, true, environment);
    // The warning comes again on every run, because the name is adjusted each time the service
    // object is built.
    QCOMPARE(result.err, warning);
    QCOMPARE(result.out, "The service " + printedAs + " has been installed under: " +
                             QFileInfo(program).canonicalFilePath().toLocal8Bit() + "\n");
    QCOMPARE(readState().value("services").toObject().keys(), QStringList{installedAs});

    result = run({"-v"}, true, environment);
    QCOMPARE(result.err, warning);
    // -v shows the program path as given, while the install message above shows the canonical one.
    QCOMPARE(result.out, "The service\n\t" + printedAs + "\n\t" + program.toLocal8Bit() +
                             "\n\nis installed and not running\n\n");
}

// None of these arguments is a command: "--install" has two dashes, and "-e" is not first.
void tst_ServiceCommandLine::consoleStartPassesArguments()
{
    // Not started by the service manager: the program asks the service manager to
    // start the installed service, with its arguments less the program itself.
    writeState(stateText({{"TestService", installed(1)}}));
    const Result result = run({"--install", "x y", "-e"}, true);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    const QJsonObject record =
        readState().value("services").toObject().value("TestService").toObject();
    // One StartServiceW call was recorded, carrying all three arguments, and the record is running
    // afterwards.
    QCOMPARE(record.value("startArguments").toArray(),
             QJsonArray({QJsonArray({"--install", "x y", "-e"})}));
    QCOMPARE(record.value("state").toInt(), 4);
}

void tst_ServiceCommandLine::dispatcherErrorGoesToEventLog()
{
    // StartServiceCtrlDispatcherW is armed to fail with 13.
    writeState(stateText({{"TestService", installed(1)}}, {{"StartServiceCtrlDispatcherW", 13}}));
    const Result result = run({}, true);
    QCOMPARE(result.err, QByteArray("The service TestService could not start\n"));
    QCOMPARE(result.exitCode, 252);
    const QJsonArray log = readState().value("eventLog").toArray();
    // Exactly one event is logged, under the service's name, with type 1, id 0 and category 0. Its
    // one string carries the system text of the dispatcher's error, and it has no data.
    QCOMPARE(log.size(), 1);
    const QJsonObject entry = log.at(0).toObject();
    QCOMPARE(entry.value("source").toString(), QStringLiteral("TestService"));
    QCOMPARE(entry.value("type").toInt(), 1);
    QCOMPARE(entry.value("id").toInt(), 0);
    QCOMPARE(entry.value("category").toInt(), 0);
    QCOMPARE(entry.value("strings").toArray(),
             QJsonArray({"The Service failed to start [Permission denied]"}));
    QCOMPARE(entry.value("data").toString(), QString());
    // No start through the service manager after such a failure.
    QVERIFY(!readState()
                 .value("services")
                 .toObject()
                 .value("TestService")
                 .toObject()
                 .contains("startArguments"));
}

// `signalName` is passed to kill as "-NAME".
void tst_ServiceCommandLine::foregroundStopsOnSignal_data()
{
    QTest::addColumn<QString>("signalName");
    QTest::addColumn<QString>("raiseIn");  // empty: sent once start() has run

    QTest::newRow("SIGTERM") << QStringLiteral("TERM") << QString();
    QTest::newRow("SIGINT") << QStringLiteral("INT") << QString();
    // Before the event loop runs, and while start() runs: the stop waits for start().
    QTest::newRow("SIGTERM while the application is created")
        << QStringLiteral("TERM") << QStringLiteral("create");
    QTest::newRow("SIGTERM during start") << QStringLiteral("TERM") << QStringLiteral("start");
}

// Runs in the foreground without any manager. The stop must end the loop with exit code 0, after
// start() has printed its line and stop() has printed "stop".
void tst_ServiceCommandLine::foregroundStopsOnSignal()
{
    QFETCH(QString, signalName);
    QFETCH(QString, raiseIn);

    QProcess process;
    process.setProcessEnvironment(childEnvironment(
        false, raiseIn.isEmpty() ? QStringList() : QStringList{"TESTSERVICE_RAISE_IN=" + raiseIn}));
    process.start(program, {"-e", "arg"});
    QVERIFY(process.waitForStarted());
    QByteArray out;
    if (raiseIn.isEmpty()) {
        // The macro re-evaluates its expression, so each poll appends new output to `out` until a
        // full line has come or 30 s pass. The signal is sent only after start() has run.
        QTRY_VERIFY_WITH_TIMEOUT((out += process.readAllStandardOutput()).contains('\n'), 30000);
        QCOMPARE(out, expand("start|@PROG@|arg\n"));
        QCOMPARE(QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-") + signalName,
                                                            QString::number(process.processId())}),
                 0);
    }
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // `out` holds what was read while waiting, and the rest is read now. Together they must be
    // exactly the start line followed by "stop".
    QCOMPARE(out + process.readAllStandardOutput(),
             QByteArray("start|" + program.toLocal8Bit() + "|arg\nstop\n"));
    QCOMPARE(process.readAllStandardError(), QByteArray());
}

// A QCoreApplication-based main for the test. The .moc include is needed because the Q_OBJECT
// class is declared in this source file.
QTEST_GUILESS_MAIN(tst_ServiceCommandLine)
#include "tst_servicecommandline.moc"
