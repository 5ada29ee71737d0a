// The calling thread's "last system error": the code a failed system call leaves
// behind, and its text. Thread-local, so each thread reads what its own last
// failing call set.
//
// On this host the slot is errno, which is also what qErrnoWarning() reads when
// it is given no code; a stand-in for a system library (such as a test service
// manager) reports its failures by setting it with setLastError().
#pragma once

#include <QString>

#include <cstdint>

namespace platform {

std::uint32_t lastError();
void setLastError(std::uint32_t code);

// The system's text for `code`, the same text qErrnoWarning() appends.
QString systemErrorText(std::uint32_t code);

}  // namespace platform
