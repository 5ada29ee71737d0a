// Conversion of wide text to the "ANSI code page": the 8-bit encoding of the locale
// (UTF-8 on a usual Linux system). Characters the encoding cannot hold become its
// default character. Thread-safe.
#pragma once

#include <string>

namespace platform {

std::string toAnsiCodePage(const std::wstring& text);

}  // namespace platform
