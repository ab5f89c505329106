// COM numbers that resolve only through links of the test's own, for the
// tests and benchmarks that run in this process. Nothing here ever names a
// real device.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "velkor/testing/TempDir.hpp"

namespace velkor::testing {

// Sets (or, with nullopt, clears) an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  ~ScopedEnv() { Set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const std::optional<std::string>& v) {
    if (v) {
      setenv(name_, v->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

// COM numbers resolve only through links in a fresh folder of this scope,
// and port lock files go to a folder of its own.
class LinkedPorts {
 public:
  LinkedPorts()
      : xdg_("XDG_CONFIG_HOME", dir_.Path().string()),
        map_("VELKOR_PORT_MAP", "links"),
        locks_("VELKOR_LOCK_DIR", (dir_.Path() / "locks").string()) {
    std::filesystem::create_directories(Folder());
    std::filesystem::create_directories(LockFolder());
  }

  std::filesystem::path Folder() const { return dir_.Path() / "velkor-loader" / "ports"; }
  std::filesystem::path LockFolder() const { return dir_.Path() / "locks"; }
  void Link(int n, const std::filesystem::path& target) const {
    std::filesystem::create_symlink(target, Folder() / ("com" + std::to_string(n)));
  }

 private:
  TempDir dir_;
  ScopedEnv xdg_;
  ScopedEnv map_;
  ScopedEnv locks_;
};

}  // namespace velkor::testing
