// Texts across the Win32 API: UTF-8 to UTF-16, and the last error's text.
#pragma once

#include <string>
#include <string_view>

#include "velkor/PortId.hpp"

namespace velkor::win32 {

std::wstring Wide(std::string_view utf8);

// GetLastError's code with the system's text for it, without its line end.
OsError LastError();

}  // namespace velkor::win32
