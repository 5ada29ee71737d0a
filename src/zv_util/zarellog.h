// zv_util::ZarelLog: the daily log. Its file is
//   directory / "videolog" / name / "YYYY-MM-DD" / "[prefix_]<pid>.log"
// and it moves to the next day's file when the first entry of a new day is written.
// Thread-safe like Log; the day's folder is created on demand.
#pragma once

#include "zv_util/log.h"

#include "platform/auxlocker.h"

#include <string>

namespace zv_util {

class ZarelLog : public Log
{
public:
    // `directory` is a local path; a prefix equal to `name` (ignoring case) is dropped.
    // With `openNow` the day's file is opened at once; a failure leaves the log closed.
    ZarelLog(const std::wstring& name, const std::wstring& directory, const std::wstring& prefix,
             int level, bool openNow);
    ~ZarelLog() override;

    // Opens today's file, creating its folders when the first attempt fails.
    bool openDailyFile();

    std::wstring dailyFileName(unsigned short year, unsigned short month, unsigned short day) const;
    // The file for the current local date (from platform::localTime()).
    std::wstring todayFileName() const;

    // Creates the missing folders above `path`; returns `path`. Throws std::exception
    // (boost::filesystem::filesystem_error) when a folder cannot be created.
    static std::wstring createParentDirectories(const std::wstring& path);

    // The daily hook installed in the base: moves to the file of `date`'s day.
    void onDateChanged(Log& log, const platform::SystemTime& date);

    // Installs the user's handler, called after each change of file; the base keeps
    // the daily hook.
    DateChangeHandler setDateChangeHandler(DateChangeHandler handler) override;

private:
    std::wstring m_name;
    mutable locker_space::c_aux_locker m_ownLock;
    std::wstring m_directory;
    DateChangeHandler m_userHandler;
    std::wstring m_prefix;
};

}  // namespace zv_util
