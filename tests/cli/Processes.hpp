// Child processes for the end-to-end runs: the loader with its output
// captured (on pipes, or stdout on a pseudo-terminal), and velkor-sim
// serving a controller for the length of a test. Every process, descriptor
// and temp dir is released on every way out.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velkor::clitest {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  int Release();
  void Reset();

 private:
  int fd_;
};

// A pseudo-terminal that the test holds both sides of, put in raw mode.
struct Pty {
  Pty();
  Fd master;
  Fd slave;
  std::string slavePath;
};

// The process environment with XDG_CONFIG_HOME set to `config` and
// VELKOR_PORT_MAP=links, so that only the test's own links name COM ports.
std::vector<std::string> IsolatedEnvironment(const fs::path& config);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct RunOptions {
  bool terminal = false;       // stdout on a pseudo-terminal instead of a pipe
  unsigned short columns = 0;  // the terminal's width; 0: as openpty leaves it
  std::chrono::seconds limit{180};
  // Called whenever more stdout arrived, with everything so far.
  std::function<void(const std::string& out, pid_t pid)> onOutput;
};

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const RunOptions& options = {});

// velkor-sim serving one controller; stopped with SIGTERM on destruction.
class SimProcess {
 public:
  SimProcess(const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const fs::path& log);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  const std::string& PtyPath() const { return ptyPath_; }
  // Stops it now; returns its exit status.
  int Stop();

 private:
  pid_t pid_ = -1;
  std::string ptyPath_;
  int status_ = -1;
};

}  // namespace velkor::clitest
