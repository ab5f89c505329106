// A QEMU guest running Debian's kernel with its real serial drivers, driven
// through its console and QEMU's monitor (QMP), and the velkor-sim
// controllers on the host that its emulated devices are wired to. Every
// process here is killed when its object goes, and also when the test
// process dies without running its destructors.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velkor::vm {

using Clock = std::chrono::steady_clock;

// A child process with its stdout on a pipe (stderr too, or into a file);
// SIGKILL reaches it when this process ends, however it ends.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::filesystem::path& errLog, bool stdinPipe);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  int In() const { return in_; }
  int Out() const { return out_; }
  bool Running();
  // Its exit status (128 + signal) once it has ended; -1 before.
  int Status() const { return status_; }
  // SIGTERM, SIGKILL after `grace`; the exit status (128 + signal).
  int Stop(std::chrono::milliseconds grace);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int status_ = -1;
};

// velkor-sim on the host, serving one controller on a pseudo-terminal.
class Sim {
 public:
  Sim(const std::vector<std::string>& args, const std::filesystem::path& errLog);
  const std::string& PtyPath() const { return pty_; }
  bool Running() { return child_.Running(); }

 private:
  Child child_;
  std::string pty_;
};

struct CommandResult {
  int status = -1;  // -1 when the command did not end within its limit
  std::string out;  // stdout and stderr, carriage returns removed
};

// The files the guest boots from (tests/vm/make-guest.sh makes them).
struct GuestImage {
  std::filesystem::path kernel;
  std::filesystem::path initrd;
};

class Guest {
 public:
  // `qemuArgs` adds the devices; `files` are put into the guest's /data.
  // `dir` keeps the console log, the monitor's socket and the boot archive.
  Guest(const GuestImage& image, const std::filesystem::path& dir,
        const std::vector<std::string>& qemuArgs,
        const std::map<std::string, std::vector<std::uint8_t>>& files = {});
  ~Guest();
  Guest(const Guest&) = delete;
  Guest& operator=(const Guest&) = delete;

  // Waits for the guest's shell and connects to the monitor; false when
  // either did not come up within `limit` (ConsoleLog says what it saw).
  bool Boot(std::chrono::seconds limit = std::chrono::seconds(90));
  // Runs a shell command line in the guest; its output and exit status.
  CommandResult Run(const std::string& command,
                    std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Runs `command` until it exits 0; false when it never did within `limit`.
  bool WaitFor(const std::string& command,
               std::chrono::milliseconds limit = std::chrono::seconds(20));
  // When `text` appeared on the console after `from` (an offset into the
  // log, ConsoleSize), as this host's clock saw it arrive.
  std::optional<Clock::time_point> WaitForConsole(const std::string& text, std::size_t from,
                                                  std::chrono::milliseconds limit);
  std::size_t ConsoleSize();
  // A monitor command; its whole answer ({"return": ...} or {"error": ...}).
  nlohmann::json Qmp(const std::string& execute, const nlohmann::json& arguments = nullptr);
  std::string ConsoleLog();
  // False once QEMU has ended (the guest powered off or panicked, or QEMU
  // failed).
  bool Running() { return qemu_->Running(); }
  int ExitStatus() const { return qemu_->Status(); }

 private:
  void ReadConsole();
  bool ConnectMonitor(Clock::time_point deadline);
  std::optional<nlohmann::json> MonitorMessage(Clock::time_point deadline);
  void Send(const std::string& text);

  std::filesystem::path dir_;
  std::unique_ptr<Child> qemu_;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::string console_;
  // The console's length after each read, and when that read came in.
  std::vector<std::pair<std::size_t, Clock::time_point>> arrivals_;
  bool consoleOpen_ = true;
  int monitor_ = -1;
  std::string monitorPending_;
  int commands_ = 0;
};

}  // namespace velkor::vm
