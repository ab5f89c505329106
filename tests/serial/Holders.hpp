// Other programs that hold a test's terminal: waiting until one runs and
// has the device open, and the text a refusal names it by.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "velkor/testing/Wait.hpp"

namespace velkor::testing {

// Waits until process `pid` runs the program `name` (it starts as a copy of
// the test until its exec is through).
inline bool AwaitName(pid_t pid, const std::string& name) {
  return WaitUntil([&] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string comm;
    return std::getline(in, comm) && comm == name;
  });
}

// Waits until process `pid` has the device `path` open.
inline bool AwaitHolding(pid_t pid, const std::string& path) {
  struct stat want {};
  if (stat(path.c_str(), &want) != 0) return false;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  return WaitUntil([&] {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      struct stat st {};
      if (stat(e.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == want.st_rdev) {
        return true;
      }
    }
    return false;
  });
}

inline std::string HeldBy(pid_t pid, const char* name) {
  return "in use by PID " + std::to_string(pid) + " (" + name + ")";
}

}  // namespace velkor::testing
