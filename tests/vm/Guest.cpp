/*
 * Boots a QEMU guest and drives it over two channels: a shell on the serial console, which is
 * QEMU's stdin and stdout, and the QMP monitor on a Unix socket. A reader thread collects console
 * output under a mutex, and WaitForConsole sleeps until the wanted text is there. Run builds on
 * that by framing each command's output with numbered markers. Boot has to succeed before Run and
 * Qmp are of use, since it waits for the shell and opens the monitor.
 */
#include "Guest.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "velkor/testing/Process.hpp"

namespace velkor::vm {

namespace fs = std::filesystem;

namespace {

using velkor::testing::Drain;

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Clamped at 0 because poll takes a negative timeout as "wait forever".
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::max<long long>(0, left.count()));
}

// One entry of a "newc" cpio archive: 13 fields of eight hex digits.
void CpioEntry(std::string& out, const std::string& name, unsigned mode,
               const std::vector<std::uint8_t>& data) {
  // 6 characters of magic, 13 fields of 8 digits and the closing NUL make 111.
  char header[111];
  std::snprintf(header, sizeof header,
                "070701%08X%08X%08X%08X%08X%08X%08zX%08X%08X%08X%08X%08zX%08X", 0u, mode, 0u, 0u,
                1u, 0u, data.size(), 0u, 0u, 0u, 0u, name.size() + 1, 0u);
  out += header;
  out += name;
  out += '\0';
  // Name and data are each padded to a multiple of 4, counted from the start of the archive. For
  // the trailer as first entry, 110 + 10 + 1 = 121 bytes take 3 zeros.
  out.append((4 - out.size() % 4) % 4, '\0');
  out.append(data.begin(), data.end());
  out.append((4 - out.size() % 4) % 4, '\0');
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const fs::path& errLog, bool stdinPipe) {
  int outPipe[2];
  int inPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) Fail("pipe2");
  if (stdinPipe && pipe2(inPipe, O_CLOEXEC) != 0) Fail("pipe2");
  // Built before the fork, because allocating memory in the child is not async-signal-safe.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) Fail("fork");
  if (pid_ == 0) {
    // Only async-signal-safe calls from here to exec.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would ever come; a changed parent PID
    // reveals that.
    if (getppid() != parent) _exit(127);
    const int in = stdinPipe ? inPipe[0] : open("/dev/null", O_RDONLY);
    const int err =
        errLog.empty() ? outPipe[1] : open(errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || err < 0) _exit(127);
    // The copies made by dup2 lose the close-on-exec flag, so 0, 1 and 2 survive the exec while
    // the pipe's own descriptors do not.
    dup2(in, 0);
    dup2(outPipe[1], 1);
    dup2(err, 2);
    execv(args[0], args.data());
    _exit(127);
  }
  // While this process held the writing end, reading out_ would never reach its end.
  close(outPipe[1]);
  out_ = outPipe[0];
  if (stdinPipe) {
    close(inPipe[0]);
    in_ = inPipe[1];
  }
}

Child::~Child() {
  Stop(std::chrono::seconds(5));
  if (in_ >= 0) close(in_);
  close(out_);
}

bool Child::Running() {
  if (pid_ <= 0) return false;
  int raw = 0;
  if (waitpid(pid_, &raw, WNOHANG) == pid_) {
    status_ = DecodeStatus(raw);
    // Once reaped, the PID may be reused by another process, so Stop must not signal it any more.
    pid_ = -1;
    return false;
  }
  return true;
}

int Child::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return status_;
  kill(pid_, SIGTERM);
  const auto deadline = Clock::now() + grace;
  int raw = 0;
  for (;;) {
    const pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) break;
    if (Clock::now() > deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  status_ = DecodeStatus(raw);
  pid_ = -1;
  return status_;
}

// Waits up to 10 s for the first line of output, which is the terminal's path. If the program ends
// or stays silent, the path is left empty.
Sim::Sim(const std::vector<std::string>& args, const fs::path& errLog)
    : child_(args, errLog, false) {
  std::string line;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{child_.Out(), POLLIN, 0};
    if (poll(&p, 1, Remaining(deadline)) > 0 && !Drain(child_.Out(), line)) break;
  }
  if (line.find('\n') != std::string::npos) pty_ = line.substr(0, line.find('\n'));
}

Guest::Guest(const GuestImage& image, const fs::path& dir, const std::vector<std::string>& qemuArgs,
             const std::map<std::string, std::vector<std::uint8_t>>& files)
    : dir_(dir) {
  // The test's files as a second archive after the image's own: the kernel
  // unpacks one after the other (zero bytes between them are skipped).
  const fs::path initrd = dir / "initrd";
  fs::copy_file(image.initrd, initrd, fs::copy_options::overwrite_existing);
  // Its padding counts from its own start, which the zeros put on a
  // 512-byte boundary of the file.
  std::string archive;
  for (const auto& [name, bytes] : files) CpioEntry(archive, "data/" + name, 0100644, bytes);
  CpioEntry(archive, "TRAILER!!!", 0, {});
  // An initrd of 1000 bytes gets 24 zeros, so the second archive starts at 1024.
  std::ofstream(initrd, std::ios::binary | std::ios::app)
      << std::string((512 - fs::file_size(initrd) % 512) % 512, '\0') << archive;

  const fs::path monitor = dir / "qmp.sock";
  std::vector<std::string> argv{
      "/usr/bin/qemu-system-x86_64",
      // KVM cannot be used here (no nested virtualisation); TCG boots in
      // seconds.
      "-accel", "tcg,thread=multi", "-cpu", "max", "-smp", "2", "-m", "512", "-nodefaults",
      "-no-user-config", "-display", "none", "-no-reboot", "-kernel", image.kernel.string(),
      "-initrd", initrd.string(), "-append", "console=ttyS0 panic=-1 8250.nr_uarts=2",
      // The console is ttyS0; any isa-serial of the test is another index.
      "-serial", "stdio", "-qmp", "unix:" + monitor.string() + ",server=on,wait=off"};
  argv.insert(argv.end(), qemuArgs.begin(), qemuArgs.end());
  // With no error log, QEMU's own messages share the stdout pipe and end up in the console log.
  qemu_ = std::make_unique<Child>(argv, fs::path{}, true);
  // Started last, as the thread uses qemu_ at once.
  reader_ = std::thread([this] { ReadConsole(); });
}

Guest::~Guest() {
  if (monitor_ >= 0) close(monitor_);
  // The order matters: QEMU's end closes the pipe, which lets the reader thread finish, and only
  // then is the log complete. The pipe's descriptor stays open until qemu_ itself is destroyed,
  // after the join.
  qemu_->Stop(std::chrono::seconds(3));
  reader_.join();
  std::ofstream(dir_ / "console.log") << ConsoleLog();
}

void Guest::ReadConsole() {
  for (;;) {
    pollfd p{qemu_->Out(), POLLIN, 0};
    if (poll(&p, 1, 200) < 0 && errno != EINTR) break;
    if (p.revents == 0) continue;
    std::string chunk;
    const bool open = Drain(qemu_->Out(), chunk);
    {
      std::lock_guard lock(mutex_);
      for (char c : chunk) {
        if (c != '\r') console_ += c;
      }
      // Recorded after the carriage returns are dropped, so these lengths are offsets into
      // console_ as the searches see it.
      arrivals_.emplace_back(console_.size(), Clock::now());
      if (!open) consoleOpen_ = false;
    }
    arrived_.notify_all();
    if (!open) break;
  }
  std::lock_guard lock(mutex_);
  consoleOpen_ = false;
  arrived_.notify_all();
}

// Gives up early once the console has closed, as no more text can come. The time is that of the
// read that completed the text: if reads left the log at 40 and 75 characters, a match ending at
// 60 gets the second one's time.
std::optional<Clock::time_point> Guest::WaitForConsole(const std::string& text, std::size_t from,
                                                       std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::size_t at = std::string::npos;
  arrived_.wait_for(lock, limit, [&] {
    at = console_.find(text, from);
    return at != std::string::npos || !consoleOpen_;
  });
  if (at == std::string::npos) return std::nullopt;
  for (const auto& [size, when] : arrivals_) {
    if (size >= at + text.size()) return when;
  }
  return Clock::now();
}

std::size_t Guest::ConsoleSize() {
  std::lock_guard lock(mutex_);
  return console_.size();
}

std::string Guest::ConsoleLog() {
  std::lock_guard lock(mutex_);
  return console_;
}

// A pipe may take only part of the text, hence the loop. A failed write is not reported; the
// caller notices when the expected output does not come.
void Guest::Send(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(qemu_->In(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

bool Guest::Boot(std::chrono::seconds limit) {
  // Taken before the wait, so the console and the monitor share one limit.
  const auto deadline = Clock::now() + limit;
  if (!WaitForConsole("guest: ready\n", 0, limit)) return false;
  return ConnectMonitor(deadline);
}

// For command 1 printing "hi" and a newline, the console shows "@@1{", "hi", an empty line and
// "@@1} 0". The newline printed before the end marker puts it on a line of its own even after
// unfinished output, and is cut off again with the marker. An echo of the typed command matches
// neither marker, since it has a quote after the brace and a literal \n before the @@.
CommandResult Guest::Run(const std::string& command, std::chrono::milliseconds limit) {
  const int id = ++commands_;
  const std::string begin = "@@" + std::to_string(id) + "{\n";
  const std::string end = "\n@@" + std::to_string(id) + "} ";
  // Taken before sending, so that the search starts ahead of all this command can print.
  const std::size_t from = ConsoleSize();
  // Through a file, so that no command finds a terminal on its stdout.
  Send("( " + command + " ) >/tmp/.out 2>&1; s=$?; echo '@@" + std::to_string(id) +
       "{'; cat /tmp/.out; printf '\\n@@" + std::to_string(id) + "} %d\\n' $s\n");
  CommandResult result;
  const auto deadline = Clock::now() + limit;
  if (!WaitForConsole(end, from, limit)) return result;
  std::string log = ConsoleLog();
  const std::size_t e = log.find(end, from);
  // The status may come in a read of its own.
  if (!WaitForConsole("\n", e + end.size(), std::chrono::milliseconds(Remaining(deadline)))) {
    return result;
  }
  log = ConsoleLog();
  const std::size_t b = log.find(begin, from);
  const std::size_t eol = log.find('\n', e + end.size());
  if (b == std::string::npos || e < b || eol == std::string::npos) return result;
  result.out = log.substr(b + begin.size(), e - b - begin.size());
  result.status = std::stoi(log.substr(e + end.size(), eol - e - end.size()));
  return result;
}

// Tries at least once, even with a limit of 0. A try begun just before the deadline may still take
// its own 10 s.
bool Guest::WaitFor(const std::string& command, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  do {
    if (Run(command, std::chrono::seconds(10)).status == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  return false;
}

bool Guest::ConnectMonitor(Clock::time_point deadline) {
  const std::string path = (dir_ / "qmp.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit together with its terminating NUL.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  while (monitor_ < 0) {
    // QEMU may not have created the socket yet, so each attempt starts over with a new descriptor.
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      monitor_ = fd;
      break;
    }
    close(fd);
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto greeting = MonitorMessage(deadline);
  if (!greeting || !greeting->contains("QMP")) return false;
  // QMP greets first and accepts no other command until this one has ended the negotiation.
  return Qmp("qmp_capabilities").contains("return");
}

// Messages are one JSON text per line. An incomplete line stays in monitorPending_ for the next
// call, and a line that does not parse is skipped.
std::optional<nlohmann::json> Guest::MonitorMessage(Clock::time_point deadline) {
  for (;;) {
    const auto nl = monitorPending_.find('\n');
    if (nl != std::string::npos) {
      const std::string line = monitorPending_.substr(0, nl);
      monitorPending_.erase(0, nl + 1);
      auto message = nlohmann::json::parse(line, nullptr, false);
      if (!message.is_discarded()) return message;
      continue;
    }
    pollfd p{monitor_, POLLIN, 0};
    const int ready = poll(&p, 1, Remaining(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !Drain(monitor_, monitorPending_)) return std::nullopt;
  }
}

nlohmann::json Guest::Qmp(const std::string& execute, const nlohmann::json& arguments) {
  if (monitor_ < 0) return {{"error", {{"desc", "the monitor is not connected"}}}};
  nlohmann::json request{{"execute", execute}};
  if (!arguments.is_null()) request["arguments"] = arguments;
  const std::string text = request.dump() + "\n";
  // MSG_NOSIGNAL turns a closed monitor into an error return; otherwise SIGPIPE could end the test
  // program.
  if (send(monitor_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    return {{"error", {{"desc", "the monitor went away"}}}};
  }
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  // Events (DEVICE_DELETED ...) may come first.
  while (auto message = MonitorMessage(deadline)) {
    // Anything that is neither an answer nor an error is dropped, so events cannot be collected
    // later.
    if (message->contains("return") || message->contains("error")) return *message;
  }
  return {{"error", {{"desc", "no answer from the monitor within 10 s"}}}};
}

}  // namespace velkor::vm
