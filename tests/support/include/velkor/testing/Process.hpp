// Child processes of a test: a program run to its end with its output
// captured (on pipes, or stdout on a pseudo-terminal), and a program left
// running for the length of a test. Every process and descriptor is
// released on every way out; none outlives its object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velkor::testing {

// Appends what can be read from `fd` now (one read); false once the other
// side is gone.
bool Drain(int fd, std::string& into);

// This process's environment, as NAME=VALUE entries.
std::vector<std::string> CurrentEnvironment();

// This process's environment with XDG_CONFIG_HOME set to `config` and
// VELKOR_PORT_MAP=links, so that only the test's own links name COM ports,
// and port lock files in a folder under `config`.
std::vector<std::string> IsolatedEnvironment(const std::filesystem::path& config);

// A program's output as its lines, without their newlines.
std::vector<std::string> Lines(const std::string& text);
// The last of them, "" when there is none: a check of it then fails where
// taking it from an empty list would crash the test and leave its
// processes running.
std::string LastLine(const std::string& text);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timedOut = false;
};

struct RunOptions {
  bool terminal = false;  // stdout on a pseudo-terminal instead of a pipe
  // That terminal's width and height; both 0: as openpty leaves them, else
  // 80 or 24 for the one that is 0.
  unsigned short columns = 0;
  unsigned short lines = 0;
  std::chrono::seconds limit{45};
  // Called whenever more stdout arrived, with everything so far.
  std::function<void(const std::string& out, pid_t pid)> onOutput;
};

// Runs argv[0] (a path) with stdin on /dev/null until it ends; killed once
// `options.limit` has passed.
RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const RunOptions& options = {});

// A program running in the background: stdin on /dev/null, stdout on a pipe
// the test reads lines from, stderr into `errLog` (or the test's own when
// empty). Stopped with SIGTERM when the object goes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& errLog = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  // Its next line on stdout without the newline; nullopt when none is
  // complete within `limit` or stdout closed first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);
  // SIGTERM, then its status (exit status, or 128 + signal); SIGKILL once
  // `grace` has passed, and -1 when even that does not end it within 10 s.
  // Once it has ended, its status again.
  int Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Waits for it to end by itself; SIGKILL once `limit` has passed.
  int Wait(std::chrono::milliseconds limit = std::chrono::seconds(5));

 private:
  std::string program_;
  pid_t pid_ = -1;
  int out_ = -1;
  std::string pending_;  // stdout read past the last line returned
  int status_ = -1;
};

// velkor-sim (at `exe`) serving one controller; its first line on stdout is
// the pseudo-terminal's path.
class SimProcess {
 public:
  SimProcess(const std::string& exe, const std::vector<std::string>& args,
             const std::vector<std::string>& env, const std::filesystem::path& errLog = {});

  // Empty when it printed none within ten seconds (it refused to start).
  const std::string& PtyPath() const { return ptyPath_; }
  pid_t Pid() const { return process_.Pid(); }
  int Stop() { return process_.Stop(); }
  int Wait() { return process_.Wait(); }

 private:
  Process process_;
  std::string ptyPath_;
};

}  // namespace velkor::testing
