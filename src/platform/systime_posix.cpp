#include "platform/systime.h"

#include <mutex>

#include <sys/time.h>
#include <time.h>

namespace platform {

namespace {

// Both never destroyed: the process-wide log reads the clock when it closes its file,
// which happens while static objects are being torn down at exit.
std::mutex& clockMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::function<SystemTime()>& testClock()
{
    static auto* clock = new std::function<SystemTime()>;
    return *clock;
}

// Days from 1970-01-01 to the given civil date (negative before it).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

SystemTime systemClock()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    SystemTime t;
    t.year = static_cast<std::uint16_t>(local.tm_year + 1900);
    t.month = static_cast<std::uint16_t>(local.tm_mon + 1);
    t.dayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    t.day = static_cast<std::uint16_t>(local.tm_mday);
    t.hour = static_cast<std::uint16_t>(local.tm_hour);
    t.minute = static_cast<std::uint16_t>(local.tm_min);
    // A leap second shows as 60 in struct tm; SYSTEMTIME has no room for it.
    t.second = static_cast<std::uint16_t>(local.tm_sec > 59 ? 59 : local.tm_sec);
    t.milliseconds = static_cast<std::uint16_t>(now.tv_nsec / 1000000);
    return t;
}

}  // namespace

SystemTime localTime()
{
    std::function<SystemTime()> clock;
    {
        std::lock_guard<std::mutex> guard(clockMutex());
        clock = testClock();
    }
    return clock ? clock() : systemClock();
}

void setClockForTesting(std::function<SystemTime()> clock)
{
    std::lock_guard<std::mutex> guard(clockMutex());
    testClock() = std::move(clock);
}

std::uint64_t toFileTimeTicks(const SystemTime& time)
{
    // 1601-01-01 lies 134774 days before the Unix epoch.
    const std::int64_t days = daysFromCivil(time.year, time.month, time.day) + 134774;
    const std::int64_t ms = ((days * 24 + time.hour) * 60 + time.minute) * 60000LL +
                            time.second * 1000LL + time.milliseconds;
    return static_cast<std::uint64_t>(ms) * 10000ULL;
}

}  // namespace platform
