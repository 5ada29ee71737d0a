/*
 * Routes SIGTERM and SIGINT through a self-pipe. The handler sets the shared stop flag and writes
 * one byte, and the QSocketNotifier on the read end drains the pipe and calls the listener's
 * function from the event loop. The pipe ends and the saved dispositions are process-wide globals,
 * so a notifier built while a pipe is open stays inactive, and the destructor restores the saved
 * dispositions before it closes the pipe.
 */
#include "platform/stopsignal.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

// Shared with the signal handler, hence plain globals of lock-free types.
std::atomic<bool> g_stopRequested{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the stop flag is set in a signal handler");
// A sig_atomic_t, so that the handler reads a whole value; it is -1 whenever no pipe is open.
volatile sig_atomic_t g_writeFd = -1;
int g_readFd = -1;
struct sigaction g_previousTerm;
struct sigaction g_previousInt;

extern "C" void onStopSignal(int)
{
    g_stopRequested.store(true, std::memory_order_relaxed);
    const int savedErrno = errno;
    const char byte = 1;
    // A full pipe already holds a pending wake-up, so a failed write loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(g_writeFd, &byte, 1);
    errno = savedErrno;
}

void closePipe()
{
    // The handler's descriptor is cleared before it is closed, so a signal arriving now writes to
    // -1 and fails rather than writing to a reused descriptor number.
    const int writeFd = g_writeFd;
    g_writeFd = -1;
    ::close(writeFd);
    ::close(g_readFd);
    g_readFd = -1;
}

}  // namespace

void requestStop() noexcept
{
    g_stopRequested.store(true, std::memory_order_relaxed);
}

bool stopRequested() noexcept
{
    return g_stopRequested.load(std::memory_order_relaxed);
}

StopSignalNotifier::StopSignalNotifier()
{
    if (g_readFd != -1)
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    g_readFd = fds[0];
    g_writeFd = fds[1];

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART makes system calls interrupted by the signal resume instead of failing with
    // EINTR.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGTERM, &action, &g_previousTerm) != 0) {
        closePipe();
        return;
    }
    if (::sigaction(SIGINT, &action, &g_previousInt) != 0) {
        ::sigaction(SIGTERM, &g_previousTerm, nullptr);
        closePipe();
        return;
    }

    m_active = true;
}

void StopSignalNotifier::listen(std::function<void()> onStop)
{
    if (!m_active || m_notifier)
        return;
    m_notifier = std::make_unique<QSocketNotifier>(g_readFd, QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [onStop = std::move(onStop)] {
        char buffer[64];
        // The read end is non-blocking, so this loop ends once the pipe is empty; several signals
        // arriving between wake-ups therefore give one call.
        while (::read(g_readFd, buffer, sizeof buffer) > 0) {
        }
        onStop();
    });
}

StopSignalNotifier::~StopSignalNotifier()
{
    if (!m_active)
        return;
    // Callers may still read the error of what failed before the notifier ended.
    const int savedErrno = errno;
    ::sigaction(SIGTERM, &g_previousTerm, nullptr);
    ::sigaction(SIGINT, &g_previousInt, nullptr);
    m_notifier.reset();
    closePipe();
    errno = savedErrno;
}

}  // namespace platform
