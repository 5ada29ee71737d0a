#include "archive_db/lockwait.h"

#include "archive_db/sqlitehandle.h"
#include "platform/stopsignal.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

namespace lockwait {

namespace {

using Clock = std::chrono::steady_clock;

// Short sleeps first (a commit of the recorder takes a few milliseconds), then 50 ms at a
// time, so that a stop request is seen within that.
constexpr int kSleepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
constexpr int kSleepSteps = int(sizeof(kSleepsMs) / sizeof(kSleepsMs[0]));

int waitForLock(void* timeout, int calls)
{
    // One wait at a time per thread: SQLite calls the handler from inside a statement, and
    // the first call of a wait has `calls` 0.
    thread_local Clock::time_point began;
    const Clock::time_point now = Clock::now();
    if (calls == 0) {
        began = now;
    }
    if (platform::stopRequested()) {
        return 0;
    }
    const auto limitMs = static_cast<std::int64_t>(reinterpret_cast<std::intptr_t>(timeout));
    const std::int64_t waitedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - began).count();
    if (waitedMs >= limitMs) {
        return 0;
    }
    const std::int64_t sleepMs =
        std::min<std::int64_t>(kSleepsMs[std::min(calls, kSleepSteps - 1)], limitMs - waitedMs);
    std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return 1;
}

}  // namespace

bool install(QSqlDatabase& db, int timeoutMs)
{
    sqlite3* connection = sqlitehandle::of(db);
    if (connection == nullptr) {
        return false;
    }
    return sqlite3_busy_handler(connection, &waitForLock,
                                reinterpret_cast<void*>(std::intptr_t(std::max(0, timeoutMs)))) ==
           SQLITE_OK;
}

}  // namespace lockwait
