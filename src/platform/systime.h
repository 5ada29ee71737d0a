// Local wall-clock time as the log sees it: a calendar record with milliseconds and
// weekday, and its 100-ns tick count. The clock can be replaced by tests, so that day
// changes and the spacing of repeated log entries can be produced without waiting.
// Thread-safe: any thread may read the clock while another replaces it.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

// A local-time record with 16-bit unsigned fields, laid out like the Windows SYSTEMTIME.
struct SystemTime
{
    std::uint16_t year = 0;
    std::uint16_t month = 0;      // 1..12
    std::uint16_t dayOfWeek = 0;  // 0 = Sunday .. 6 = Saturday
    std::uint16_t day = 0;        // 1..31
    std::uint16_t hour = 0;
    std::uint16_t minute = 0;
    std::uint16_t second = 0;
    std::uint16_t milliseconds = 0;
};

// The current local time: the test clock when one is installed, else the system clock.
SystemTime localTime();

// Installs `clock` as the source of localTime(); an empty function restores the
// system clock.
void setClockForTesting(std::function<SystemTime()> clock);

// The record as a count of 100-ns intervals since 1 January 1601 (the FILETIME scale).
// The record is taken as it is: no time zone is applied, and the weekday is ignored.
std::uint64_t toFileTimeTicks(const SystemTime& time);

}  // namespace platform
