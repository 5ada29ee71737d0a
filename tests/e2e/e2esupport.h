// End-to-end support: recorder installations written by tools/samplearchive.py into temporary
// folders, and runs of the real tidewell executable on them, read back through the daily log
// file it writes. Main thread only.
//
// The executable, the generator and its interpreter come from the environment that the test
// registration sets: TIDEWELL_EXECUTABLE, TIDEWELL_SOURCE_DIR, TIDEWELL_PYTHON.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantList>
#include <QVector>

#include <memory>

class SampleInstallation
{
public:
    // Runs `samplearchive.py generate <tmp>/sample <generatorArgs>`.
    explicit SampleInstallation(const QStringList& generatorArgs);

    // False (with errorString) when the folder could not be made or the generator failed.
    bool isValid() const { return m_error.isEmpty(); }
    QString errorString() const { return m_error; }

    // The temporary folder that holds the sample (and may hold anything else a test needs).
    QString tempRoot() const { return m_dir.path(); }
    QString sampleRoot() const;
    QString registryFile() const;
    QJsonObject manifest() const { return m_manifest; }
    // The installation folder's local form (manifest "install_dir").
    QString installDir() const;

private:
    QTemporaryDir m_dir;
    QJsonObject m_manifest;
    QString m_error;
};

// One run of the executable. The child's current directory is `workDir`, so nothing lands in
// the test's own directory; its environment is the test's plus TIDEWELL_REGISTRY (left out when
// `registryFile` is empty), with LD_LIBRARY_PATH emptied so that no test service manager can be
// found and without systemd's variables (NOTIFY_SOCKET, WATCHDOG_*, JOURNAL_STREAM) even when
// the tests themselves run under systemd, then `extraEnv`. With `stderrFile` the child's
// standard error is appended to that file instead of a pipe.
class TidewellRun
{
public:
    TidewellRun(const QString& registryFile, const QStringList& arguments, const QString& workDir,
                const QProcessEnvironment& extraEnv = QProcessEnvironment(),
                const QString& stderrFile = QString());
    ~TidewellRun();

    TidewellRun(const TidewellRun&) = delete;
    TidewellRun& operator=(const TidewellRun&) = delete;

    static QString executable();

    bool waitForStarted();
    qint64 pid() const { return m_pid; }
    QProcess& process() { return m_process; }

    // The log file of this run below `logBase` (a local installation folder):
    // logBase/videolog/Tidewell/<day>/<pid>.log, the latest day first; empty when none exists.
    QString findLogFile(const QString& logBase) const;

    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }

    // Asks the process to stop (SIGTERM) and waits for it; false when it did not end in time.
    bool terminateAndWait(int timeoutMs = 30000);

    // Waits for the process to end by itself; false when it did not end in time.
    bool waitForExit(int timeoutMs = 30000) { return m_process.waitForFinished(timeoutMs); }

    // For failure messages: whether the process still runs (else its exit code and standard
    // error) and the entries of `logFile`.
    QString describe(const QString& logFile);

private:
    QProcess m_process;
    qint64 m_pid = 0;
};

// Runs the executable (-e) on `sample` until its first cycle has logged its summary line, then
// stops it with SIGTERM and waits for it: the run's log file, or empty with `error` (what the
// run said) when it did not get there or did not end with exit code 0.
QString runFirstCycle(const SampleInstallation& sample, QString* error);

// The entries of a log file, in order, each as its label (trimmed, empty for level 3) + "|" +
// its text, e.g. "ERROR|Invalid interval ...", "|Service is start". The log's own opening
// entries ("Open log file: ", "Using log level: ") are included; identical entries that the log
// folded into a repeat note are listed as often as they were written. Texts are decoded from
// the local 8-bit encoding.
QStringList logEntries(const QString& logFile);

// The texts alone.
QStringList logMessages(const QString& logFile);

// Number of entries whose text equals `text`.
int countMessage(const QString& logFile, const QString& text);

// Runs a program to its end; false, with `error` naming the command and giving its standard
// error, when it could not run or did not exit with 0.
bool runCommand(const QString& program, const QStringList& arguments, QString* error);

// The samples of a Prometheus metrics file as the strict reader of the text format
// (tests/e2e/promtext.py) gives them, {"name{labels}": value}; empty, with `error`, on a
// violation of the format.
QJsonObject readMetrics(const QString& file, QString* error);

// Runs `statements` in order on the SQLite file `database`, on a connection of the caller's own
// that is closed afterwards; the rows of every statement (all their columns) are appended to
// `rows` when given. False with `error` (the statement and the reason) when one fails.
bool runSql(const QString& database, const QStringList& statements, QString* error,
            QVector<QVariantList>* rows = nullptr);

// One run of tidewellctl (TIDEWELL_CTL) with TIDEWELL_REGISTRY set to `registryFile` (left out
// when empty), in `workDir`. With --json among the arguments, standard output is parsed and
// validated against the JSON Schema the package installs (packaging/tidewellctl.schema.json,
// through tests/e2e/ctljson.py): `violations` lists what does not conform, or says that the
// output is not JSON at all.
struct CtlResult
{
    int exitCode = -1;
    QString out;
    QString err;
    QJsonObject json;
    QString violations;

    // For failure messages: the exit code, both outputs and the violations.
    QString describe() const;
};

CtlResult runCtl(const QString& registryFile, const QStringList& arguments, const QString& workDir);

// The schema's violations by `json` (empty when it conforms).
QString ctlJsonViolations(const QByteArray& json);

// Volumes mounted for one test: a tmpfs, or an ext4 file system in an image file (made on first
// use, 32 MB) mounted through a loop device, so that it keeps its files between two mounts.
// Each mount's point is made first; false with `error` when mounting is refused (skip the test
// then). The destructor unmounts what is still mounted, the last mounted first.
class Mounts
{
public:
    Mounts() = default;
    ~Mounts();
    Mounts(const Mounts&) = delete;
    Mounts& operator=(const Mounts&) = delete;

    bool tmpfs(const QString& point, const QString& size, QString* error);
    bool ext4(const QString& image, const QString& point, QString* error);
    bool unmount(const QString& point, QString* error);

private:
    QStringList m_points;
};
