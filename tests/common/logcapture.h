// LogCapture: points the process-wide log at a file in a temporary folder for the
// lifetime of the object, so a test asserts on the lines the code under test really wrote.
// One capture at a time per process; main thread.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QTemporaryDir;

namespace zv_util {
class Log;
}

// How repeats are listed by parseLogEntries.
enum class LogRepeats { AsWritten, Expanded };

// The entries of a log file's bytes, in order. Each is its label as printed, trimmed (empty for
// level 3, "WARNI" for level 2) + "|" + the message text, e.g. "ERROR|Load xml failed",
// "|Events count 3". Messages are decoded from the local 8-bit encoding; their line feeds are
// "\n". With LogRepeats::AsWritten an entry is listed once as written (progress marks stay on
// its text); with LogRepeats::Expanded an entry that the log folded into "... message repeated
// N times" is listed N more times. The log's own entries ("Open log file: ", ...) are included.
QStringList parseLogEntries(const QByteArray& data, LogRepeats repeats = LogRepeats::AsWritten);

class LogCapture
{
public:
    // Opens a zv_util::Log at `level` (5 writes everything, DEBUG and TRACE too)
    // and makes it globalLog; the previous globalLog is restored by the destructor.
    explicit LogCapture(int level = 5);
    ~LogCapture();

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The log file's bytes as written so far (the stream is flushed first).
    QByteArray raw() const;

    // The entries written since the capture began, in order, without the log's own
    // "Open log file: " and "Using log level: " entries. Each is its label as printed,
    // trimmed (empty for level 3, "WARNI" for level 2) + "|" + the message text, e.g.
    // "ERROR|Load xml failed", "|Events count 3", "DEBUG|SQLiteClient::select SELECT ...".
    // Messages are decoded from the local 8-bit encoding; their line feeds are "\n".
    // An entry is listed once as written: identical entries that the log folded into a
    // repeat count are not listed again, and their progress marks ('.', '*', '+', which
    // appear only after more than a second of repeats) stay on the text.
    QStringList entries() const;

    // The message texts alone, in order.
    QStringList messages() const;

    // Forgets everything logged so far: entries() and messages() start afresh.
    void clear();

    QString filePath() const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_path;
    qint64 m_offset = 0;
    // The capture's log while it is globalLog (owned by globalLog), and the log that
    // was globalLog before the capture began.
    zv_util::Log* m_log = nullptr;
    std::unique_ptr<zv_util::Log> m_previous;
};
