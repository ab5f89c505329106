// The core's texts are UTF-8; Win32 takes UTF-16.
#pragma once

#include <string>
#include <string_view>

namespace velkor::win32 {

std::wstring Widen(std::string_view utf8);
std::string Narrow(std::wstring_view utf16);

}  // namespace velkor::win32
