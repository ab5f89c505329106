// Whether a file's permissions let anyone but its owner read it
// (FileAccessPosix.cpp, FileAccessWin32.cpp).
#pragma once

#include <string>

namespace velkor::http {

// True when others may read `path`; `error` set when it cannot be told.
bool OthersMayRead(const std::string& path, std::string& error);

}  // namespace velkor::http
