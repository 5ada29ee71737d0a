#include "platform/servicenotify.h"

#include <QByteArray>

#include <atomic>

#include <systemd/sd-daemon.h>

namespace platform {

namespace {

// Steady-clock time of the last keep-alive sent, in nanoseconds; 0 before the first.
std::atomic<std::int64_t> g_lastKeepAlive{0};

std::int64_t steadyNanoseconds()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void send(const char* state)
{
    // The result does not matter: without a listener there is nobody to tell.
    sd_notify(0, state);
}

}  // namespace

void notifyReady()
{
    send("READY=1");
}

void notifyStatus(const QString& text)
{
    QString line = text;
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    line.replace(QLatin1Char('\r'), QLatin1Char(' '));
    send(QByteArray("STATUS=" + line.toUtf8()).constData());
}

void notifyStopping()
{
    send("STOPPING=1");
}

std::chrono::microseconds watchdogPeriod()
{
    static const std::chrono::microseconds period = [] {
        uint64_t usec = 0;
        // Checks WATCHDOG_PID too: a child that inherited the variables is not watched.
        return sd_watchdog_enabled(0, &usec) > 0 ? std::chrono::microseconds(usec)
                                                 : std::chrono::microseconds(0);
    }();
    return period;
}

void keepAlive()
{
    const std::chrono::microseconds period = watchdogPeriod();
    if (period.count() <= 0) {
        return;
    }
    const std::int64_t now = steadyNanoseconds();
    std::int64_t last = g_lastKeepAlive.load(std::memory_order_relaxed);
    const std::int64_t quarter =
        std::chrono::duration_cast<std::chrono::nanoseconds>(period).count() / 4;
    if (last != 0 && now - last < quarter) {
        return;
    }
    // One thread wins the slot; the others have nothing left to send.
    if (g_lastKeepAlive.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        send("WATCHDOG=1");
    }
}

}  // namespace platform
