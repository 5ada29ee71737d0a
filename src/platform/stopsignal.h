// StopSignalNotifier: turns the operating system's requests to end the process
// (SIGTERM, SIGINT) into a call of a function in the thread that listens, from its
// event loop.
//
// The constructor installs the handlers at once and needs no application object,
// so that a request arriving while the application is still being set up is kept
// (not acted on by the default disposition, which would end the process) until
// listen() attaches the event loop. The signal handler itself only writes one
// byte to a pipe (async-signal-safe); a QSocketNotifier on the pipe's other end
// calls the function. At most one notifier is active at a time in a process; while
// it exists it replaces the previous dispositions of both signals, and its
// destructor puts them back.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace platform {

// The process's stop request: an atomic flag, set once and never cleared. The signal handler
// of the notifier below sets it (async-signal-safe), so does the service manager's control
// handler thread before it hands a stop to the main thread; long work in the main thread (a
// cleaning cycle) reads it between its steps and returns early, and no new cycle begins.
void requestStop() noexcept;
bool stopRequested() noexcept;

class StopSignalNotifier
{
public:
    StopSignalNotifier();
    ~StopSignalNotifier();

    StopSignalNotifier(const StopSignalNotifier&) = delete;
    StopSignalNotifier& operator=(const StopSignalNotifier&) = delete;

    // From now on `onStop` runs in the calling thread, from its event loop, once per
    // wake-up however many signals arrived meanwhile; signals that arrived since
    // construction wake it at the loop's next turn. Call once.
    // REQUIRES: an event dispatcher in the calling thread (an application object).
    void listen(std::function<void()> onStop);

    // False when the pipe or the handlers could not be set up (or another notifier
    // is active); the signals then keep their previous dispositions.
    bool isActive() const { return m_active; }

private:
    bool m_active = false;
    std::unique_ptr<QSocketNotifier> m_notifier;
};

}  // namespace platform
