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

}  // namespace velkor::http
