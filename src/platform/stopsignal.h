// StopSignalNotifier: turns the operating system's requests to end the process
// (SIGTERM, SIGINT) into a call of `onStop` in the thread that created the
// notifier, from its event loop.
//
// The signal handler itself only writes one byte to a pipe (async-signal-safe);
// a QSocketNotifier on the pipe's other end calls `onStop`. At most one notifier
// is active at a time in a process; while it exists it replaces the previous
// dispositions of both signals, and its destructor puts them back.
// REQUIRES: an event dispatcher in the creating thread (an application object).
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

class StopSignalNotifier
{
public:
    // `onStop` runs once per wake-up of the event loop, however many signals
    // arrived meanwhile.
    explicit StopSignalNotifier(std::function<void()> onStop);
    ~StopSignalNotifier();

    StopSignalNotifier(const StopSignalNotifier&) = delete;
    StopSignalNotifier& operator=(const StopSignalNotifier&) = delete;

    // False when the pipe or the handlers could not be set up (or another
    // notifier is active); the signals then keep their previous dispositions.
    bool isActive() const { return m_notifier != nullptr; }

private:
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace platform
