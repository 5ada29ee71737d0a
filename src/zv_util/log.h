// zv_util::Log: the log file writer, the process-wide log `globalLog` and the
// printf-style global functions every subsystem logs through.
// Any thread may log: entries are serialised by the log's own recursive lock.
#pragma once

#include "platform/appendfile.h"
#include "platform/auxlocker.h"
#include "platform/systime.h"

#include <boost/function.hpp>
#include <boost/noncopyable.hpp>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>

namespace zv_util {

// Writes entries into one text file at a time. Each entry carries the time of day,
// the writing thread's id (when it differs from the previous entry's), a level label
// and the text; identical entries from one thread are folded into progress marks and a
// count; a date block marks each new calendar day.
//
// The file is a Windows-style text file: every line feed is stored as CR LF, and the
// log's own Russian headers are Windows-1251 bytes. Message texts are written as given.
class Log : private boost::noncopyable
{
public:
    // Called for the first entry of a new day, after the date block, with the lock
    // released by one level; may reopen the log. The record is that entry's time.
    using DateChangeHandler = boost::function<void(Log&, const platform::SystemTime&)>;

    // A closed log writing entries up to `level` (0 FATAL .. 5 TRACE).
    explicit Log(int level);
    // Closes the file with its closing entry.
    virtual ~Log();

    // Installs `handler` and returns the one it replaces.
    virtual DateChangeHandler setDateChangeHandler(DateChangeHandler handler);

    // Opens `path`, or switches to it from the file now open. ".log" is appended when
    // the path does not contain it. Opening the file already open is reported and
    // succeeds; when the new file cannot be opened the current one stays in use.
    bool open(const std::wstring& path);
    // Closes the open file with a closing entry; false when none was open.
    bool close();

    // Sets the level and returns the old one; the change is logged at level 3.
    int setLevel(int level);
    // The current level; read without the lock, so it may be used to skip formatting.
    int level() const { return m_level.load(std::memory_order_relaxed); }

    // The path of the open file as open() adjusted it; empty while closed.
    std::wstring fileName() const;

    // printf-style entry at `level`.
    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Formats into a 4096-byte buffer; longer texts are cut to 4081 characters
    // followed by "...<TRUNCATED>".
    void writeFormatted(int level, const char* format, va_list args)
        __attribute__((format(printf, 3, 0)));
    // Writes one entry when a file is open and `level` is not above the current level.
    // When standard error is the systemd journal's stream, FATAL and ERROR entries are also
    // written there behind their syslog priority ("<2>", "<3>").
    void write(int level, const char* text);

    // Hands buffered entries (levels 4 and 5 are not flushed at once) to the file.
    void flush();

private:
    void writeLineFeedAfterLastText();
    void writeBlock(const std::string& line);
    void resetRepeatState();

    std::shared_ptr<locker_space::c_aux_locker> m_lockOwner;
    locker_space::c_aux_locker* m_lock;
    std::unique_ptr<platform::TextAppendFile> m_stream;
    std::wstring m_fileName;
    std::string m_narrowFileName;
    platform::SystemTime m_lastEntryTime;
    DateChangeHandler m_dateChangeHandler;
    std::uint32_t m_repeatCount = 0;
    std::uint64_t m_markTime = 0;
    std::string m_lastText;
    std::uint32_t m_lastThread = 0;
    std::atomic<std::int32_t> m_level;
};

// The thread column of an entry written by another thread than the previous entry:
// seven characters ending in '|'. Ids of up to six digits are right-aligned; a larger id
// is shown as '~' and its last five digits.
std::string threadColumnText(std::uint32_t threadId);

// The process-wide log: null until the entry point sets it; destroyed (its file
// closed with the closing entry) when the process ends.
extern std::unique_ptr<Log> globalLog;

// Level 3, printed without a label.
void logInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Level 1, "ERROR".
void logError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// How many times logError was called in this process, with or without a log open: a cycle's
// error count is the difference over the cycle, and a reader without a log (tidewellctl) learns
// that a query it ran failed.
std::uint64_t errorCount();
// An explicit level: 0 FATAL, 1 ERROR, 2 WARNING, 3 information, 4 DEBUG, 5 TRACE.
void logMessage(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace zv_util
