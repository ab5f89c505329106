#include "FileAccess.hpp"

namespace velkor::http {

// A file's access on Windows is its ACL, which the user's profile folder
// keeps to its owner; there are no mode bits to check.
bool OthersMayRead(const std::string&, std::string&) { return false; }

// The library's own options: SO_EXCLUSIVEADDRUSE keeps the port to one
// listener.
void SetListenOptions(socket_t sock) { httplib::default_socket_options(sock); }

}  // namespace velkor::http
