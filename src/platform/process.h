// Ids of the calling thread and of the process, as the log shows them.
// Thread-safe.
#pragma once

#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (never 0); unique among the live threads of
// the system, like a Windows thread id.
std::uint32_t currentThreadId();

// The id of this process.
std::uint32_t currentProcessId();

}  // namespace platform
