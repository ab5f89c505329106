// A pseudo-terminal pair standing in for a serial line: the port under test
// opens the slave, the test plays the far end through the master. Nothing
// here ever names a real device.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "velkor/platform.hpp"

namespace velkor::testing {

class Pty {
 public:
  Pty() {
    char name[256] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) std::abort();
    slavePath_ = name;
    // The slave keeps the terminal defaults (echo, CR to NL, XON/XOFF ...):
    // whatever raw mode the line gets, the port under test must set itself.
    // The master's termios calls reach the slave's settings, so none here.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
    // Programs a test starts must not hold the line through inherited ends.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
  }
  ~Pty() {
    CloseMaster();
    close(slave_);
  }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  const std::string& SlavePath() const { return slavePath_; }
  PortId SlaveId() const { return PortId{0, slavePath_}; }
  int Master() const { return master_; }

  void Send(const std::string& bytes) const {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
  }

  // What the port wrote: up to `n` bytes, waiting at most `ms` for them.
  std::string Receive(std::size_t n, int ms = 1000) const {
    std::string got;
    const std::int64_t end = os::MonotonicMicros() + std::int64_t{ms} * 1000;
    while (got.size() < n) {
      char buf[256];
      const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
      if (r > 0) {
        got.append(buf, static_cast<std::size_t>(r));
        continue;
      }
      const std::int64_t left = end - os::MonotonicMicros();
      if (left <= 0) break;
      pollfd p{master_, POLLIN, 0};
      poll(&p, 1, static_cast<int>(left / 1000) + 1);
    }
    return got;
  }

  // The line settings the port chose, as the far end sees them.
  termios MasterSettings() const {
    termios t{};
    tcgetattr(master_, &t);
    return t;
  }

  // The far end goes away, as a USB adapter that is unplugged.
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1;
  int slave_ = -1;  // held so the line stays up while the port reopens
  std::string slavePath_;
};

// A directory removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "velkor-serial-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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
