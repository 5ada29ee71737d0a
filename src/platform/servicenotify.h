// Reports to the service manager that runs this process, through systemd's notification
// protocol (libsystemd's sd_notify): readiness, a status line, the start of a stop, and the
// keep-alives of its watchdog. Without NOTIFY_SOCKET in the environment every call does
// nothing, so a run outside systemd behaves exactly as before. Thread-safe.
#pragma once

#include <QString>

#include <chrono>

namespace platform {

// "READY=1": the service has started.
void notifyReady();
// "STATUS=<text>": the one line `systemctl status` shows; line breaks become spaces.
void notifyStatus(const QString& text);
// "STOPPING=1": a stop has begun.
void notifyStopping();

// The watchdog period the service manager asked for (WATCHDOG_USEC, for this process), or 0
// when it asked for none. Read once, at the first call.
std::chrono::microseconds watchdogPeriod();

// Sends "WATCHDOG=1" when a watchdog was asked for and a quarter of its period has passed since
// the last keep-alive; otherwise returns at once (one clock read). Called from the event loop's
// own timer and from inside long work (once per recording, between folders measured), it keeps
// the gap between two keep-alives within half the period for as long as the process makes
// progress, and lets it grow when the process hangs, so systemd restarts a hung process only.
void keepAlive();

}  // namespace platform
