/*
 * Keeps a Log on a per-day, per-process file under directory/videolog/name/<year>-<month>-<day>/.
 * It also moves to the next day's file by itself. The constructor installs onDateChanged as the
 * base class's day-change handler. The overriding setDateChangeHandler only stores the caller's
 * handler, which onDateChanged runs after the switch. m_ownLock, separate from the base lock,
 * guards that stored handler and the computation of today's name.
 */
#include "zv_util/zarellog.h"

#include "platform/codepage.h"
#include "platform/process.h"

#include <QString>

#include <boost/bind/bind.hpp>
#include <boost/filesystem.hpp>

#include <cwchar>
#include <exception>
#include <mutex>

namespace zv_util {

namespace {

using OwnLockGuard = std::lock_guard<locker_space::c_aux_locker>;

bool equalIgnoringCase(const std::wstring& a, const std::wstring& b)
{
    return QString::fromStdWString(a).compare(QString::fromStdWString(b), Qt::CaseInsensitive) == 0;
}

}  // namespace

// A prefix equal to the name, ignoring case, is dropped: name "Cam" with prefix "CAM" gives
// "1234.log" instead of "CAM_1234.log". The base handler is set explicitly, because this class's
// override would only store a user handler.
ZarelLog::ZarelLog(const std::wstring& name, const std::wstring& directory,
                   const std::wstring& prefix, int level, bool openNow)
    : Log(level),
      m_name(name),
      m_directory(directory),
      m_prefix(equalIgnoringCase(prefix, name) ? std::wstring() : prefix)
{
    using namespace boost::placeholders;
    Log::setDateChangeHandler(boost::bind(&ZarelLog::onDateChanged, this, _1, _2));
    if (openNow)
        openDailyFile();
}

ZarelLog::~ZarelLog()
{
    // The closing entry written by the base destructor must not start a change of file
    // on an object that is half gone.
    Log::setDateChangeHandler(DateChangeHandler());
}

bool ZarelLog::openDailyFile()
{
    try {
        std::wstring path;
        {
            OwnLockGuard guard(m_ownLock);
            path = todayFileName();
        }
        // Directories are created only after a failed open, so the common case touches the file
        // system once.
        if (open(path))
            return true;
        return open(createParentDirectories(path));
    } catch (const std::exception& e) {
        log(1, "Can't open log (%s)", e.what());
        return false;
    }
}

std::wstring ZarelLog::dailyFileName(unsigned short year, unsigned short month,
                                     unsigned short day) const
{
    // "<year>-MM-DD" takes ten characters plus the terminating NUL for a four-digit year.
    wchar_t dayFolder[12];
    std::swprintf(dayFolder, 12, L"%hu-%02hu-%02hu", year, month, day);
    std::wstring file;
    if (!m_prefix.empty())
        file = m_prefix + L"_";
    file += std::to_wstring(platform::currentProcessId()) + L".log";
    const boost::filesystem::path path =
        boost::filesystem::path(m_directory) / L"videolog" / m_name / dayFolder / file;
    return path.wstring();
}

std::wstring ZarelLog::todayFileName() const
{
    const platform::SystemTime now = platform::localTime();
    return dailyFileName(now.year, now.month, now.day);
}

std::wstring ZarelLog::createParentDirectories(const std::wstring& path)
{
    const boost::filesystem::path parent = boost::filesystem::path(path).parent_path();
    if (!parent.empty())
        boost::filesystem::create_directories(parent);
    return path;
}

// This runs from Log::write with the base lock released by one level and m_lastEntryTime already
// on the new day. The log.log and log.open calls here therefore cannot start another change. When
// open fails, the old file stays in use and receives both notes.
void ZarelLog::onDateChanged(Log& log, const platform::SystemTime& date)
{
    try {
        const std::wstring oldPath = log.fileName();
        const std::wstring newPath =
            createParentDirectories(dailyFileName(date.year, date.month, date.day));
        const std::string oldNarrow = platform::toAnsiCodePage(oldPath);
        const std::string newNarrow = platform::toAnsiCodePage(newPath);
        log.log(2, "Split of the log file by date. See next file: %s", newNarrow.c_str());
        log.open(newPath);
        log.log(2, "Split of the log file by date. See previous file: %s", oldNarrow.c_str());

        DateChangeHandler handler;
        {
            OwnLockGuard guard(m_ownLock);
            handler = m_userHandler;
        }
        if (handler)
            handler(log, date);
    } catch (const std::exception& e) {
        log.log(1, "Can't create log directory %s", e.what());
    }
}

Log::DateChangeHandler ZarelLog::setDateChangeHandler(DateChangeHandler handler)
{
    OwnLockGuard guard(m_ownLock);
    DateChangeHandler previous = std::move(m_userHandler);
    m_userHandler = std::move(handler);
    return previous;
}

}  // namespace zv_util
