#include "platform/process.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

std::uint32_t currentThreadId()
{
    // Cached per thread: the id never changes during a thread's life and the log asks
    // for it on every entry.
    thread_local const std::uint32_t id = static_cast<std::uint32_t>(::syscall(SYS_gettid));
    return id;
}

std::uint32_t currentProcessId()
{
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace platform
