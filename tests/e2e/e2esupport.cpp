/*
 * Builds sample installations by running a Python generator into a temporary folder, starts the
 * executable and tidewellctl as child processes with a controlled environment, and reads back what
 * they produced: log files through parseLogEntries with repeats expanded, tidewellctl JSON through
 * a schema script, metrics through a text-format reader, and SQLite files through a named
 * connection. runFirstCycle ties these together: it starts a run, polls for that run's log file by
 * pid, and stops the run once a "Cycle summary: " line appears. Mounts records each point it
 * mounted so its destructor can undo them in reverse order. Failures come back as strings or false
 * returns, not as test assertions.
 */
#include "e2e/e2esupport.h"

#include "common/logcapture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QThread>

namespace {

// An unset variable yields an empty string.
QString fromEnv(const char* name)
{
    return QProcessEnvironment::systemEnvironment().value(QLatin1String(name));
}

}  // namespace

SampleInstallation::SampleInstallation(const QStringList& generatorArgs)
{
    // A temporary folder that could not be made leaves its reason in m_error, so isValid() reports
    // false.
    if (!m_dir.isValid()) {
        m_error = m_dir.errorString();
        return;
    }
    // Both are needed: the interpreter to run, and the source tree that holds the generator
    // script.
    const QString python = fromEnv("TIDEWELL_PYTHON");
    const QString source = fromEnv("TIDEWELL_SOURCE_DIR");
    if (python.isEmpty() || source.isEmpty()) {
        m_error = QStringLiteral("TIDEWELL_PYTHON or TIDEWELL_SOURCE_DIR is not set");
        return;
    }
    QProcess generator;
    generator.setWorkingDirectory(m_dir.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // PYTHONDONTWRITEBYTECODE=1 keeps Python from writing bytecode caches into the source tree the
    // script is loaded from.
    env.insert(QStringLiteral("PYTHONDONTWRITEBYTECODE"), QStringLiteral("1"));
    generator.setProcessEnvironment(env);
    // The command line is the script, "generate", the sample root and "--quiet", followed by the
    // caller's own arguments.
    generator.start(
        python, QStringList{source + QStringLiteral("/tools/samplearchive.py"),
                            QStringLiteral("generate"), sampleRoot(), QStringLiteral("--quiet")} +
                    generatorArgs);
    // A timeout after 120 s, a crash or a nonzero exit all count as failure; the message joins the
    // generator's standard error with Qt's process error text.
    if (!generator.waitForFinished(120000) || generator.exitStatus() != QProcess::NormalExit ||
        generator.exitCode() != 0) {
        m_error = QStringLiteral("generator failed: ") +
                  QString::fromLocal8Bit(generator.readAllStandardError()) +
                  generator.errorString();
        return;
    }
    QFile file(sampleRoot() + QStringLiteral("/manifest.json"));
    if (!file.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("no manifest: ") + file.errorString();
        return;
    }
    // Invalid JSON gives a null document whose object() is empty, so an unparseable manifest and
    // an empty object both fail here.
    m_manifest = QJsonDocument::fromJson(file.readAll()).object();
    if (m_manifest.isEmpty()) {
        m_error = QStringLiteral("unreadable manifest");
    }
}

QString SampleInstallation::sampleRoot() const
{
    return m_dir.path() + QStringLiteral("/sample");
}

QString SampleInstallation::registryFile() const
{
    return sampleRoot() + QStringLiteral("/registry.ini");
}

QString SampleInstallation::installDir() const
{
    // Empty when the manifest lacks the key or holds a non-string there.
    return m_manifest.value(QStringLiteral("install_dir")).toString();
}

TidewellRun::TidewellRun(const QString& registryFile, const QStringList& arguments,
                         const QString& workDir, const QProcessEnvironment& extraEnv,
                         const QString& stderrFile)
{
    // The inherited variables are removed first, so the registry set below and extraEnv, inserted
    // last, win over anything the test runner passed in.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"TIDEWELL_REGISTRY", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID",
                             "JOURNAL_STREAM"}) {
        env.remove(QLatin1String(name));
    }
    if (!registryFile.isEmpty()) {
        env.insert(QStringLiteral("TIDEWELL_REGISTRY"), registryFile);
    }
    // Set present but empty rather than removed.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QString());
    // Inserted last, so extraEnv overrides anything above, TIDEWELL_REGISTRY and LD_LIBRARY_PATH
    // included.
    env.insert(extraEnv);
    m_process.setProcessEnvironment(env);
    m_process.setWorkingDirectory(workDir);
    if (!stderrFile.isEmpty()) {
        // Append mode keeps earlier content, so several runs can share one file.
        m_process.setStandardErrorFile(stderrFile, QIODevice::Append);
    }
    // Starting is asynchronous; m_pid stays 0 until waitForStarted() succeeds, and findLogFile()
    // depends on it.
    m_process.start(executable(), arguments);
}

TidewellRun::~TidewellRun()
{
    // Kill rather than terminate, so a child that ignores SIGTERM cannot hold up the test; it then
    // waits up to 10 s for the child to end.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(10000);
    }
}

QString TidewellRun::executable()
{
    return fromEnv("TIDEWELL_EXECUTABLE");
}

bool TidewellRun::waitForStarted()
{
    // Waits up to 30 s; a process id of 0 also counts as not started.
    if (!m_process.waitForStarted(30000)) {
        return false;
    }
    m_pid = m_process.processId();
    return m_pid > 0;
}

QString TidewellRun::findLogFile(const QString& logBase) const
{
    const QDir days(QDir(logBase).filePath(QStringLiteral("videolog/Tidewell")));
    // Day folders are sorted by name, descending, and the first one that holds <pid>.log wins.
    const QStringList names =
        days.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
    for (const QString& day : names) {
        const QString candidate =
            days.filePath(day + QLatin1Char('/') + QString::number(m_pid) + QStringLiteral(".log"));
        if (QFileInfo::exists(candidate)) {
            return candidate;
        }
    }
    return QString();
}

bool TidewellRun::terminateAndWait(int timeoutMs)
{
    // On Unix this sends SIGTERM; a false result leaves the process running, and the destructor
    // then kills it.
    m_process.terminate();
    return m_process.waitForFinished(timeoutMs);
}

QString TidewellRun::describe(const QString& logFile)
{
    // The exit code and standard error are shown only once the process has ended; standard error
    // is empty when it was redirected to a file.
    QString text = isRunning() ? QStringLiteral("running")
                               : QStringLiteral("ended with %1: %2")
                                     .arg(m_process.exitCode())
                                     .arg(QString::fromLocal8Bit(m_process.readAllStandardError()));
    text += QStringLiteral("\nlog %1:\n").arg(logFile);
    return text + logEntries(logFile).join(QLatin1Char('\n'));
}

QStringList logEntries(const QString& logFile)
{
    QFile file(logFile);
    // An empty or unreadable path gives an empty list, so describe() still works when no log file
    // was found.
    if (logFile.isEmpty() || !file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return parseLogEntries(file.readAll(), LogRepeats::Expanded);
}

QStringList logMessages(const QString& logFile)
{
    QStringList result;
    for (const QString& entry : logEntries(logFile)) {
        // Labels hold only capitals and spaces, so the first '|' always ends the label.
        result.append(entry.mid(entry.indexOf(QLatin1Char('|')) + 1));
    }
    return result;
}

int countMessage(const QString& logFile, const QString& text)
{
    // Counts whole-text matches after expansion: a message that the log wrote once and then folded
    // into "repeated 2 times" counts 3.
    return logMessages(logFile).count(text);
}

QString CtlResult::describe() const
{
    // The multi-argument arg() fills %2 to %4 in one pass, so a '%' sequence inside the outputs is
    // not substituted again.
    return QStringLiteral("exit %1\nstdout:\n%2\nstderr:\n%3\nschema:\n%4")
        .arg(exitCode)
        .arg(out, err, violations);
}

CtlResult runCtl(const QString& registryFile, const QStringList& arguments, const QString& workDir)
{
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // Unlike TidewellRun, only the registry variable is cleared; systemd's variables and
    // LD_LIBRARY_PATH are inherited.
    env.remove(QStringLiteral("TIDEWELL_REGISTRY"));
    if (!registryFile.isEmpty()) {
        env.insert(QStringLiteral("TIDEWELL_REGISTRY"), registryFile);
    }
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(workDir);
    process.start(fromEnv("TIDEWELL_CTL"), arguments);
    CtlResult result;
    // On a timeout or crash, exitCode stays -1 and only err is filled.
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit) {
        result.err = QStringLiteral("tidewellctl did not end normally: ") + process.errorString();
        return result;
    }
    result.exitCode = process.exitCode();
    const QByteArray out = process.readAllStandardOutput();
    result.out = QString::fromLocal8Bit(out);
    result.err = QString::fromLocal8Bit(process.readAllStandardError());
    // Only the exact argument "--json" triggers parsing; on empty output, json and violations stay
    // empty.
    if (arguments.contains(QStringLiteral("--json")) && !out.isEmpty()) {
        result.json = QJsonDocument::fromJson(out).object();
        result.violations = ctlJsonViolations(out);
    }
    return result;
}

QString ctlJsonViolations(const QByteArray& json)
{
    QProcess validator;
    // The script gets the schema path as its argument and the JSON on standard input; closing the
    // write channel ends that input so the script can finish.
    validator.start(fromEnv("TIDEWELL_PYTHON"),
                    {fromEnv("TIDEWELL_SOURCE_DIR") + QStringLiteral("/tests/e2e/ctljson.py"),
                     fromEnv("TIDEWELL_SOURCE_DIR") + QStringLiteral("/packaging/tidewellctl.schema.json")});
    validator.write(json);
    validator.closeWriteChannel();
    if (!validator.waitForFinished(60000) || validator.exitStatus() != QProcess::NormalExit) {
        return QStringLiteral("the validator did not end: ") + validator.errorString();
    }
    const QString errors = QString::fromLocal8Bit(validator.readAllStandardError());
    // Exit code 0 means the JSON conforms, whatever the script wrote to standard error.
    if (validator.exitCode() != 0) {
        return errors.isEmpty() ? QStringLiteral("the validator failed with exit code %1")
                                      .arg(validator.exitCode())
                                : errors;
    }
    return QString();
}

bool runSql(const QString& database, const QStringList& statements, QString* error,
            QVector<QVariantList>* rows)
{
    // One fixed connection name, so calls cannot overlap. The inner block destroys db and every
    // query before removeDatabase, which Qt requires of a connection it removes.
    const QString connection = QStringLiteral("e2e-sql");
    bool ok = true;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(database);
        // When the open fails, ok is false and the loop below ends before running any statement.
        if (!db.open()) {
            *error = db.lastError().text();
            ok = false;
        }
        for (const QString& statement : statements) {
            if (!ok) {
                break;
            }
            // Blank statements are skipped, so a script split on ';' may end with an empty piece.
            if (statement.trimmed().isEmpty()) {
                continue;
            }
            QSqlQuery query(db);
            if (!query.exec(statement)) {
                *error = statement + QStringLiteral(": ") + query.lastError().text();
                ok = false;
                break;
            }
            // The rows of all statements go into one list with no boundary marks; a statement that
            // returns no rows adds nothing.
            while (rows != nullptr && query.next()) {
                QVariantList row;
                for (int i = 0; i < query.record().count(); ++i) {
                    row.append(query.value(i));
                }
                rows->append(row);
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return ok;
}

QString runFirstCycle(const SampleInstallation& sample, QString* error)
{
    TidewellRun run(sample.registryFile(), {QStringLiteral("-e")}, sample.tempRoot());
    if (!run.waitForStarted()) {
        *error = run.process().errorString();
        return QString();
    }
    const QRegularExpression summary(QStringLiteral("^Cycle summary: "));
    QString log;
    // Polls every 50 ms for up to 60 s or until the process ends; the log file is looked up again
    // until it is found, since the run creates it only after it starts.
    const QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && run.isRunning()) {
        if (log.isEmpty()) {
            log = run.findLogFile(sample.installDir());
        }
        // Each poll reads and parses the whole file again.
        if (!log.isEmpty() && !logMessages(log).filter(summary).isEmpty()) {
            break;
        }
        QThread::msleep(50);
    }
    // Checked again after the loop, which may have ended by the deadline or by the process
    // exiting, so a summary written just before the exit still counts.
    const bool summarized = !log.isEmpty() && !logMessages(log).filter(summary).isEmpty();
    // terminateAndWait runs first, so the process is stopped in every case; exit code 0 is then
    // required after SIGTERM.
    if (!run.terminateAndWait() || !summarized || run.process().exitCode() != 0) {
        *error = run.describe(log);
        return QString();
    }
    return log;
}

bool runCommand(const QString& program, const QStringList& arguments, QString* error)
{
    QProcess process;
    // No environment or directory is set, so the command inherits the test's own.
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        *error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                 QStringLiteral(": ") + QString::fromLocal8Bit(process.readAllStandardError()) +
                 process.errorString();
        return false;
    }
    return true;
}

QJsonObject readMetrics(const QString& file, QString* error)
{
    QProcess reader;
    reader.start(fromEnv("TIDEWELL_PYTHON"),
                 {fromEnv("TIDEWELL_SOURCE_DIR") + QStringLiteral("/tests/e2e/promtext.py"), file});
    if (!reader.waitForFinished(30000) || reader.exitCode() != 0) {
        *error = QString::fromLocal8Bit(reader.readAllStandardError()) + reader.errorString();
        return {};
    }
    // Output that is not JSON gives an empty object without setting `error`.
    return QJsonDocument::fromJson(reader.readAllStandardOutput()).object();
}

Mounts::~Mounts()
{
    // Points are unmounted last first, and umount's results are ignored.
    while (!m_points.isEmpty()) {
        QProcess::execute(QStringLiteral("umount"), {m_points.takeLast()});
    }
}

bool Mounts::tmpfs(const QString& point, const QString& size, QString* error)
{
    // mkpath also succeeds when the folder exists; "tidewell-test" is the source name the tmpfs
    // shows in mount listings.
    if (!QDir().mkpath(point) ||
        !runCommand(QStringLiteral("mount"),
                    {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                     QStringLiteral("size=") + size, QStringLiteral("tidewell-test"), point},
                    error)) {
        return false;
    }
    // A point is recorded only after it mounted, so the destructor never unmounts one that failed.
    m_points.append(point);
    return true;
}

bool Mounts::ext4(const QString& image, const QString& point, QString* error)
{
    // An existing image is reused untouched, which keeps its files between mounts. The
    // lazy_*_init=0 options make mkfs.ext4 write the inode tables and the journal at once, not in
    // the background after mounting.
    const bool made =
        QFile::exists(image) ||
        (runCommand(QStringLiteral("truncate"), {QStringLiteral("-s"), QStringLiteral("32M"), image},
                    error) &&
         runCommand(QStringLiteral("mkfs.ext4"),
                    {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-E"),
                     QStringLiteral("lazy_itable_init=0,lazy_journal_init=0"), image},
                    error));
    if (!made || !QDir().mkpath(point) ||
        !runCommand(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), image, point},
                    error)) {
        return false;
    }
    m_points.append(point);
    return true;
}

bool Mounts::unmount(const QString& point, QString* error)
{
    // The point is dropped from the list even when umount fails, so the destructor does not try it
    // again.
    m_points.removeAll(point);
    return runCommand(QStringLiteral("umount"), {point}, error);
}
