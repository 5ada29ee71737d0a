/*
 * Implements the log writer and the global logging functions. Every write takes the recursive lock
 * and first checks for a change of calendar day. On a change it writes a date block and calls the
 * day-change handler with one lock level released. It then folds a repeat of the previous entry
 * from the same thread into progress marks, or else writes the pending repeat note, the entry head
 * and the text. open() and close() swap the single TextAppendFile and frame each file with a
 * session header and a closing entry. The global functions test the level before formatting and go
 * through globalLog.
 */
#include "zv_util/log.h"

#include "platform/codepage.h"
#include "platform/journalstream.h"
#include "platform/process.h"

#include <QByteArray>
#include <QString>
#include <QTextCodec>

#include <cstdio>
#include <cstring>
#include <mutex>

namespace zv_util {

std::unique_ptr<Log> globalLog;

namespace {

// These are 100-nanosecond ticks, the unit of platform::toFileTimeTicks, so one hour is
// 36,000,000,000 ticks.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerMinute = 60 * kTicksPerSecond;
constexpr std::int64_t kTicksPerHour = 60 * kTicksPerMinute;

constexpr std::size_t kFormatBufferSize = 4096;
constexpr char kTruncatedMark[] = "...<TRUNCATED>";

// The log's own headers, as the Windows-1251 bytes the file format requires.
struct HeaderTexts
{
    std::string sessionStart;  // "Начало сессии в"
    std::string yearSuffix;    // "г."
    std::string weekdays[7];   // indexed by the day of week, 0 = Sunday
};

// Q_ASSERT checks the codec only in debug builds.
std::string toWindows1251(const QString& text)
{
    QTextCodec* codec = QTextCodec::codecForName("Windows-1251");
    Q_ASSERT(codec);
    return codec->fromUnicode(text).toStdString();
}

const HeaderTexts& headerTexts()
{
    // Never destroyed: globalLog closes its file (writing headers on a change of day)
    // while static objects are being torn down at process exit.
    static const HeaderTexts* texts = [] {
        auto* t = new HeaderTexts;
        t->sessionStart = toWindows1251(QStringLiteral("Начало сессии в"));
        t->yearSuffix = toWindows1251(QStringLiteral("г."));
        const QString names[7] = {QStringLiteral("Воскресенье"), QStringLiteral("Понедельник"),
                                  QStringLiteral("Вторник"),     QStringLiteral("Среда"),
                                  QStringLiteral("Четверг"),     QStringLiteral("Пятница"),
                                  QStringLiteral("Суббота")};
        for (int i = 0; i < 7; ++i)
            t->weekdays[i] = toWindows1251(names[i]);
        return t;
    }();
    return *texts;
}

// Out-of-range days give an empty name. The returned pointer stays valid for the whole process
// because the header texts are never freed.
const char* weekdayName(std::uint16_t dayOfWeek)
{
    return dayOfWeek < 7 ? headerTexts().weekdays[dayOfWeek].c_str() : "";
}

// Level 3 and any level outside 0..5 get an empty label, so information entries show only the
// blank label column.
const char* levelLabel(int level)
{
    switch (level) {
        case 0:
            return "FATAL";
        case 1:
            return "ERROR";
        case 2:
            return "WARNING";
        case 4:
            return "DEBUG";
        case 5:
            return "TRACE";
        default:
            return "";
    }
}

// Releases one level of a recursive lock for the lifetime of the object.
class Unlocker
{
public:
    // Only one level is released, so a caller holding the lock more than once (close() calling
    // write(), for instance) still keeps other threads out.
    explicit Unlocker(locker_space::c_aux_locker& lock) : m_lock(lock) { m_lock.unlock(); }
    ~Unlocker() { m_lock.lock(); }
    Unlocker(const Unlocker&) = delete;
    Unlocker& operator=(const Unlocker&) = delete;

private:
    locker_space::c_aux_locker& m_lock;
};

using LockGuard = std::lock_guard<locker_space::c_aux_locker>;

}  // namespace

// Starting m_lastEntryTime at the current time means the first entry on the day of construction
// writes no date block.
Log::Log(int level)
    : m_lockOwner(std::make_shared<locker_space::c_aux_locker>(100)),
      m_lock(m_lockOwner.get()),
      m_lastEntryTime(platform::localTime()),
      m_level(level)
{
}

Log::~Log()
{
    close();
}

Log::DateChangeHandler Log::setDateChangeHandler(DateChangeHandler handler)
{
    LockGuard guard(*m_lock);
    DateChangeHandler previous = std::move(m_dateChangeHandler);
    m_dateChangeHandler = std::move(handler);
    return previous;
}

bool Log::open(const std::wstring& path)
{
    LockGuard guard(*m_lock);
    std::wstring adjusted = path;
    // The test is for ".log" anywhere in the path, so "a.log.old" stays as given while "trace"
    // becomes "trace.log".
    if (!adjusted.empty() && adjusted.find(L".log") == std::wstring::npos)
        adjusted += L".log";
    const std::string narrow = platform::toAnsiCodePage(adjusted);

    // Also covers an empty path while closed: reported into no file, and successful.
    if (adjusted == m_fileName) {
        write(2, ("Log file already open (" + narrow + ")").c_str());
        if (m_stream)
            m_stream->flush();
        return true;
    }

    // The new file is opened before the old one is closed, so on failure the error entry still
    // lands in the current file.
    std::unique_ptr<platform::TextAppendFile> stream = platform::TextAppendFile::open(adjusted);
    if (!stream) {
        write(1, ("File isn't opened (" + narrow + ")").c_str());
        return false;
    }

    // close() writes the closing entry into the old file and clears the repeat state, so the new
    // file starts without a leading line feed or a carried-over count.
    close();
    m_stream = std::move(stream);
    m_fileName = adjusted;
    m_narrowFileName = narrow;

    const platform::SystemTime now = platform::localTime();
    writeLineFeedAfterLastText();
    char line[256];
    // The day is not padded, while the month and the time fields are padded to two digits.
    std::snprintf(line, sizeof line, "%s %hu.%02hu.%hu %02hu:%02hu:%02hu (%s)\n",
                  headerTexts().sessionStart.c_str(), now.day, now.month, now.year, now.hour,
                  now.minute, now.second, weekdayName(now.dayOfWeek));
    writeBlock(line);

    write(3, ("Open log file: " + narrow).c_str());
    write(3, ("Using log level: " + std::to_string(level())).c_str());
    return true;
}

bool Log::close()
{
    LockGuard guard(*m_lock);
    if (!m_stream)
        return false;
    write(3, ("Close log file: " + m_narrowFileName).c_str());
    // The closing entry may have met a change of day whose handler closed the file.
    if (m_stream) {
        writeLineFeedAfterLastText();
        m_stream.reset();
    }
    m_fileName.clear();
    m_narrowFileName.clear();
    resetRepeatState();
    return true;
}

// The message is filtered by the old level: raising the level from 2 to 5 writes nothing, because
// level 3 is above 2.
int Log::setLevel(int level)
{
    LockGuard guard(*m_lock);
    write(3, ("Set new log level: " + std::to_string(level)).c_str());
    return m_level.exchange(level, std::memory_order_relaxed);
}

std::wstring Log::fileName() const
{
    LockGuard guard(*m_lock);
    return m_fileName;
}

void Log::log(int level, const char* format, ...)
{
    // This is an unlocked early exit that saves formatting; write() checks the level again under
    // the lock.
    if (level > this->level())
        return;
    va_list args;
    va_start(args, format);
    writeFormatted(level, format, args);
    va_end(args);
}

void Log::writeFormatted(int level, const char* format, va_list args)
{
    char buffer[kFormatBufferSize];
    // vsnprintf returns the full length it needed, so a length of 4096 or more means the text was
    // cut.
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    // The mark is copied with its terminating NUL over the last 15 bytes: a 5000-character text
    // keeps 4081 characters plus the 14-character mark.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof buffer)
        std::memcpy(buffer + sizeof buffer - sizeof kTruncatedMark, kTruncatedMark,
                    sizeof kTruncatedMark);
    write(level, buffer);
}

void Log::write(int level, const char* text)
{
    LockGuard guard(*m_lock);
    if (!m_stream || level > this->level())
        return;
    // Under systemd the log's errors also go to the journal, with their priority, so that
    // `journalctl -p err` lists them.
    if (level <= 1 && platform::standardErrorIsJournal())
        platform::writeStandardError(level == 0 ? 2 : 3, text);

    const platform::SystemTime now = platform::localTime();
    const bool dayChanged = now.day != m_lastEntryTime.day || now.month != m_lastEntryTime.month ||
                            now.year != m_lastEntryTime.year;
    // This is updated before the handler runs, so entries the handler writes see no day change and
    // cannot start the handler again. Only entries that pass the level check move this time.
    m_lastEntryTime = now;

    if (dayChanged) {
        writeLineFeedAfterLastText();
        char line[128];
        std::snprintf(line, sizeof line, "%02hu.%02hu.%4hu %s (%s)\n", now.day, now.month, now.year,
                      headerTexts().yearSuffix.c_str(), weekdayName(now.dayOfWeek));
        writeBlock(line);
        if (m_dateChangeHandler) {
            // Called on a copy with one level of the lock released: the handler may
            // replace itself, switch to another file and write entries.
            DateChangeHandler handler = m_dateChangeHandler;
            {
                Unlocker unlocked(*m_lock);
                handler(*this, now);
            }
            // When the handler leaves no file open, the entry that met the change of day is
            // dropped. When it opened another file, the entry goes there.
            if (!m_stream)
                return;
        }
    }

    const std::uint32_t thread = platform::currentThreadId();
    // A repeat is the same text from the same thread. The first repeat only sets the mark time;
    // each later repeat measures the time since the last mark.
    if (thread == m_lastThread && m_lastText == text) {
        const std::uint64_t ticks = platform::toFileTimeTicks(now);
        if (m_markTime != 0) {
            // A clock set back gives a negative difference, which is counted like a quick repeat.
            const std::int64_t elapsed = static_cast<std::int64_t>(ticks - m_markTime);
            char mark = 0;
            // Example: the first repeat sets the mark, and a repeat 2 s later puts '.' and moves
            // the mark. Repeats under 1 s apart are only counted.
            if (elapsed >= kTicksPerHour)
                mark = '+';
            else if (elapsed >= kTicksPerMinute)
                mark = '*';
            else if (elapsed >= kTicksPerSecond)
                mark = '.';
            if (!mark) {
                ++m_repeatCount;
                return;
            }
            // The mark is written straight after the previous text, on the same line.
            m_stream->put(mark);
        }
        m_markTime = ticks;
        ++m_repeatCount;
        return;
    }

    bool noteWritten = false;
    if (m_repeatCount != 0) {
        char note[64];
        std::snprintf(note, sizeof note, "\n... message repeated %u times\n", m_repeatCount);
        m_stream->write(note);
        noteWritten = true;
    }
    // The six spaces and '|' match the seven characters of threadColumnText().
    const std::string column = thread == m_lastThread ? "      |" : threadColumnText(thread);
    char head[96];
    // %5.5s right-aligns the label in five characters and cuts longer ones, so "WARNING" appears
    // as "WARNI".
    std::snprintf(head, sizeof head, "\n(%02hu:%02hu:%02hu:%03hu) %s%5.5s| ", now.hour, now.minute,
                  now.second, now.milliseconds, column.c_str(), levelLabel(level));
    // The leading line feed ends the previous entry's line. It is left out when nothing has been
    // written since the file was opened.
    const bool leadingLineFeed = noteWritten || !m_lastText.empty();
    m_stream->write(leadingLineFeed ? head : head + 1);
    m_stream->write(text);
    // Levels 0 to 3 are flushed at once; DEBUG and TRACE stay buffered until flush() or a later
    // flushed entry.
    if (level < 4)
        m_stream->flush();

    m_lastText = text;
    m_repeatCount = 0;
    m_markTime = 0;
    m_lastThread = thread;
}

void Log::flush()
{
    LockGuard guard(*m_lock);
    if (m_stream)
        m_stream->flush();
}

// Entries are written without a trailing line feed, because the next head starts with one. Before
// a block, the open line is ended here unless the text already ended with '\n'.
void Log::writeLineFeedAfterLastText()
{
    if (!m_lastText.empty() && m_lastText.back() != '\n')
        m_stream->put('\n');
}

void Log::writeBlock(const std::string& line)
{
    char separator[100];
    // The separator is 99 dashes and a line feed, written by length with no terminating NUL.
    std::memset(separator, '-', 99);
    separator[99] = '\n';
    m_stream->write(separator, sizeof separator);
    m_stream->write(line.data(), line.size());
    m_stream->write(separator, sizeof separator);
}

void Log::resetRepeatState()
{
    m_repeatCount = 0;
    m_markTime = 0;
    m_lastText.clear();
    m_lastThread = 0;
}

// Example: 123 gives "   123|", and 4194304 gives "~94304|".
std::string threadColumnText(std::uint32_t threadId)
{
    // Linux thread ids reach 4194304 (seven digits). Showing the last five digits
    // behind '~' keeps the column aligned and makes the shortening visible, where the
    // last six digits alone would pass for another thread's id.
    char column[16];
    if (threadId <= 999999)
        std::snprintf(column, sizeof column, "%6u|", threadId);
    else
        std::snprintf(column, sizeof column, "~%05u|", threadId % 100000);
    return column;
}

void logInfo(const char* format, ...)
{
    Log* log = globalLog.get();
    if (!log || log->level() < 3)
        return;
    va_list args;
    va_start(args, format);
    log->writeFormatted(3, format, args);
    va_end(args);
}

namespace {
// The counter orders nothing else, so relaxed increments and loads are enough.
std::atomic<std::uint64_t> g_errorCount{0};
}  // namespace

std::uint64_t errorCount()
{
    return g_errorCount.load(std::memory_order_relaxed);
}

void logError(const char* format, ...)
{
    // The count is raised before the log check, so errors count even with no log or with the level
    // at 0.
    g_errorCount.fetch_add(1, std::memory_order_relaxed);
    Log* log = globalLog.get();
    if (!log || log->level() < 1)
        return;
    va_list args;
    va_start(args, format);
    log->writeFormatted(1, format, args);
    va_end(args);
}

void logMessage(int level, const char* format, ...)
{
    Log* log = globalLog.get();
    if (!log || log->level() < level)
        return;
    va_list args;
    va_start(args, format);
    log->writeFormatted(level, format, args);
    va_end(args);
}

}  // namespace zv_util
