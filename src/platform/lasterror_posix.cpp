/*
 * Maps the thread's last error onto errno, and its text onto qt_error_string, casting between int
 * and uint32.
 */
#include "platform/lasterror.h"

#include <QtGlobal>

#include <cerrno>

namespace platform {

std::uint32_t lastError()
{
    return static_cast<std::uint32_t>(errno);
}

void setLastError(std::uint32_t code)
{
    errno = static_cast<int>(code);
}

QString systemErrorText(std::uint32_t code)
{
    return qt_error_string(static_cast<int>(code));
}

}  // namespace platform
