// What the HTTP server does by the system's rules: whether a file's
// permissions let anyone but its owner read it, and how its listening socket
// is set up (FileAccessPosix.cpp, FileAccessWin32.cpp).
#pragma once

#include <httplib.h>

#include <string>

namespace velkor::http {

// True when others may read `path`; `error` set when it cannot be told.
bool OthersMayRead(const std::string& path, std::string& error);

// The listening socket's options: a port another listener holds is refused,
// never shared with it.
void SetListenOptions(socket_t sock);

}  // namespace velkor::http
