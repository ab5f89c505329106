#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "FileAccess.hpp"

namespace velkor::http {

bool OthersMayRead(const std::string& path, std::string& error) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    error = std::strerror(errno);
    return false;
  }
  return (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

// SO_REUSEADDR for a restart while the last run's connections linger, but
// not the library's SO_REUSEPORT, with which a second server on the port
// would take half of its connections instead of failing.
void SetListenOptions(socket_t sock) {
  const int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace velkor::http
