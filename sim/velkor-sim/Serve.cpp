#include "Serve.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace velkor::simtool {
namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() {
    if (fd_ >= 0) close(fd_);
  }
  int Get() const { return fd_; }

 private:
  int fd_ = -1;
};

std::runtime_error SystemError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

std::int64_t MonotonicUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000 + ts.tv_nsec / 1000;
}

std::uint32_t BaudOf(speed_t s) {
  switch (s) {
    case B1200:
      return 1200;
    case B2400:
      return 2400;
    case B4800:
      return 4800;
    case B9600:
      return 9600;
    case B19200:
      return 19200;
    case B38400:
      return 38400;
    case B57600:
      return 57600;
    case B115200:
      return 115200;
    case B230400:
      return 230400;
    default:
      return 0;  // a rate no controller listens at
  }
}

// Bytes as text for the log: printable ones as they are, others as <xx>.
std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02x>", c);
      out += hex;
    }
  }
  return out;
}

fs::path PortsFolder() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return fs::path(xdg) / "velkor-loader" / "ports";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') throw std::runtime_error("HOME is not set");
  return fs::path(home) / ".config" / "velkor-loader" / "ports";
}

// The PID in an owner file, or 0 when there is none or it holds no PID.
pid_t OwnerOf(const fs::path& ownerFile) {
  std::ifstream in(ownerFile);
  long pid = 0;
  if (!(in >> pid) || pid <= 0) return 0;
  return static_cast<pid_t>(pid);
}

// Whether `pid` is a running simulator. Where /proc names the program, a
// PID reused by another program does not count.
bool SimulatorRunning(pid_t pid) {
  if (kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return !(comm >> name) || name == "velkor-sim";
}

// The comN entry in the loader's ports folder, pointing at our terminal for
// as long as we run, with our PID in .comN.pid beside it (the loader takes
// only comN itself as a port). An existing entry is replaced only when it was
// a simulator's: its owner is dead, or, without an owner file, it is a link
// into /dev/pts that leads nowhere. A killed simulator's terminal number is
// often handed to the next one, so the owner is what tells.
class PortLink {
 public:
  PortLink(int comNumber, const std::string& target) {
    const fs::path folder = PortsFolder();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw std::runtime_error("cannot create " + folder.string() + ": " + ec.message());
    const std::string name = "com" + std::to_string(comNumber);
    path_ = folder / name;
    owner_ = folder / ("." + name + ".pid");
    const auto status = fs::symlink_status(path_, ec);
    if (fs::exists(status)) {
      const bool ptsLink =
          fs::is_symlink(status) && fs::read_symlink(path_, ec).string().starts_with("/dev/pts/");
      const pid_t owner = OwnerOf(owner_);
      if (ptsLink && owner != 0 && SimulatorRunning(owner)) {
        throw std::runtime_error(path_.string() + " belongs to velkor-sim process " +
                                 std::to_string(owner) + ", which is still running");
      }
      if (!ptsLink || (owner == 0 && fs::exists(path_, ec))) {
        throw std::runtime_error(path_.string() + " exists and is not ours; not replacing it");
      }
      fs::remove(path_, ec);
    }
    if (symlink(target.c_str(), path_.c_str()) != 0) {
      throw SystemError("cannot link " + path_.string());
    }
    target_ = target;
    // Written whole under another name first, so that no reader sees it half.
    const fs::path partial = owner_.string() + ".new";
    std::ofstream file(partial, std::ios::trunc);
    file << getpid() << '\n';
    file.close();
    if (file) fs::rename(partial, owner_, ec);
    if (!file || ec) {
      fs::remove(partial, ec);
      fs::remove(path_, ec);
      throw std::runtime_error("cannot write " + owner_.string());
    }
  }
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;
  ~PortLink() {
    std::error_code ec;
    if (fs::read_symlink(path_, ec) != target_) return;
    fs::remove(path_, ec);
    if (OwnerOf(owner_) == getpid()) fs::remove(owner_, ec);
  }

 private:
  fs::path path_;
  fs::path owner_;
  fs::path target_;
};

void MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) throw SystemError("tcgetattr");
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &t) != 0) throw SystemError("tcsetattr");
}

class Server {
 public:
  explicit Server(const ServeOptions& o)
      : options_(o),
        model_(o.model),
        mcuCount_(sim::LookUpProfile(o.model.controllerCode)
                      ? sim::LookUpProfile(o.model.controllerCode)->mcuCount
                      : 0) {
    if (!o.receivedOut.empty()) received_.open(o.receivedOut, std::ios::binary | std::ios::trunc);
    if (!o.timingOut.empty()) timing_.open(o.timingOut, std::ios::trunc);
    if (!o.sentOut.empty()) sent_.open(o.sentOut, std::ios::trunc);
  }

  int Run() {
    int master = -1;
    int slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw SystemError("openpty");
    // The slave stays open here as well, so that the master keeps working
    // while the loader has the port closed, which it does many times a command.
    const UniqueFd masterFd(master), slaveFd(slave);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    MakeRaw(slave);
    MakeRaw(master);
    std::optional<PortLink> link;
    if (options_.link) link.emplace(*options_.link, name);

    std::printf("%s\n", name);
    std::fflush(stdout);
    if (options_.verbosity != Verbosity::Quiet) {
      std::fprintf(stderr, "velkor-sim: controller code %d (%s) on %s\n",
                   options_.model.controllerCode,
                   options_.model.application ? "application" : "bootloader", name);
    }
    Loop(master, slave);
    return 0;
  }

 private:
  void Loop(int master, int slave) {
    sigset_t waitMask;
    sigprocmask(SIG_SETMASK, nullptr, &waitMask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, s);

    std::vector<std::uint8_t> in(4096);
    // Bytes due towards the loader that the terminal has not taken yet. Only
    // the loop's one wait blocks, so a stop signal is always seen there.
    std::vector<std::uint8_t> out;
    std::size_t written = 0;
    bool held = false;  // the loader holds the port (it opens it exclusively)
    while (!gStop) {
      std::int64_t now = MonotonicUs();
      // Wake for the next byte due, and now and then to see whether the
      // loader has let go of the port.
      std::int64_t waitUs = 20'000;
      const auto due = model_.NextDueUs();
      if (due && written == out.size()) {
        const std::int64_t untilDue = *due + options_.latencyUs - now;
        waitUs = std::clamp<std::int64_t>(
            untilDue > options_.wakeEarlyUs ? untilDue - options_.wakeEarlyUs : 0, 0, waitUs);
      }
      const timespec ts{static_cast<time_t>(waitUs / 1'000'000),
                        static_cast<long>(waitUs % 1'000'000) * 1000};
      pollfd p{master, static_cast<short>(POLLIN | (written < out.size() ? POLLOUT : 0)), 0};
      const int ready = ppoll(&p, 1, &ts, &waitMask);
      if (ready < 0 && errno != EINTR) throw SystemError("ppoll");
      now = MonotonicUs();

      if (ready > 0 && (p.revents & POLLIN)) {
        const ssize_t n = read(master, in.data(), in.size());
        if (n > 0) {
          received_.write(reinterpret_cast<const char*>(in.data()), n);
          received_.flush();
          termios t{};
          tcgetattr(master, &t);
          const std::uint32_t baud = BaudOf(cfgetospeed(&t));
          if (timing_.is_open()) timing_ << now << ' ' << n << ' ' << baud << std::endl;
          Receive(in.data(), static_cast<std::size_t>(n), baud, now);
        }
      }

      int exclusive = 0;
      if (ioctl(slave, TIOCGEXCL, &exclusive) == 0) {
        if (held && !exclusive) {
          // Closing a port drops what was still on its way to it.
          model_.DropPending();
          out.clear();
          written = 0;
          tcflush(slave, TCIFLUSH);
          Log(Verbosity::Verbose, "port closed by the loader");
        }
        held = exclusive != 0;
      }

      if (written == out.size()) {
        out.clear();
        written = 0;
        model_.Collect(now - options_.latencyUs, out);
        if (!out.empty() && options_.verbosity == Verbosity::Verbose) {
          Log(Verbosity::Verbose, "-> " + Printable(std::string(out.begin(), out.end())));
        }
      }
      if (written < out.size()) {
        // Stamped before the write: the loader may see the bytes before
        // write() has returned here.
        const std::int64_t writtenAt = MonotonicUs();
        const ssize_t n = write(master, out.data() + written, out.size() - written);
        if (n > 0) {
          if (sent_.is_open()) {
            NoteSent(writtenAt, out.data() + written, static_cast<std::size_t>(n));
          }
          written += static_cast<std::size_t>(n);
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          throw SystemError("write to the pseudo-terminal");
        }
      }
    }
  }

  void NoteSent(std::int64_t atUs, const std::uint8_t* bytes, std::size_t n) {
    std::string line = std::to_string(atUs);
    for (std::size_t i = 0; i < n; ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02x", bytes[i]);
      line += hex;
    }
    sent_ << line << '\n' << std::flush;
  }

  void Receive(const std::uint8_t* data, std::size_t n, std::uint32_t baud, std::int64_t now) {
    model_.Receive(data, n, baud, now);
    if (options_.verbosity == Verbosity::Verbose) {
      for (const auto& message : model_.Messages()) {
        Log(Verbosity::Verbose, "<- " + Printable(message) + " at " + std::to_string(baud));
      }
    }
    // Only the log reads them; a simulator that serves update after update
    // keeps none.
    model_.ClearMessages();
    for (int m = 1; m <= mcuCount_; ++m) {
      const bool done = model_.Completed(m);
      const bool aborted = model_.Aborted(m);
      if (done && !completed_[m - 1]) OnCompleted(m);
      if (aborted && !aborted_[m - 1])
        Log(Verbosity::Normal, "MCU " + std::to_string(m) + " aborted");
      completed_[m - 1] = done;
      aborted_[m - 1] = aborted;
    }
  }

  void OnCompleted(int mcu) {
    Log(Verbosity::Normal, "MCU " + std::to_string(mcu) + " programmed, " +
                               std::to_string(model_.BlocksReceived(mcu)) + " blocks");
    if (options_.imageOut.empty()) return;
    // Appended piece by piece: "." + std::to_string() trips GCC 12's
    // -Wrestrict at -O3 (GCC bug 105329).
    std::string path = options_.imageOut;
    if (mcu != 1) {
      path += '.';
      path += std::to_string(mcu);
    }
    const auto& image = model_.Image(mcu);
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    file.close();
    if (!file) {
      std::fprintf(stderr, "velkor-sim: cannot write %s\n", path.c_str());
    } else {
      Log(Verbosity::Normal, "image of MCU " + std::to_string(mcu) + " written to " + path);
    }
  }

  void Log(Verbosity level, const std::string& text) const {
    if (static_cast<int>(options_.verbosity) >= static_cast<int>(level)) {
      std::fprintf(stderr, "velkor-sim: %s\n", text.c_str());
    }
  }

  const ServeOptions& options_;
  sim::ControllerModel model_;
  const int mcuCount_;  // 0 for a code without a profile
  bool completed_[2] = {false, false};
  bool aborted_[2] = {false, false};
  std::ofstream received_;  // not open without --received-out
  std::ofstream timing_;    // not open without --timing-out
  std::ofstream sent_;      // not open without --sent-out
};

}  // namespace

int Serve(const ServeOptions& options) {
  // The stop signals are taken only inside ppoll, so none is lost between
  // a check of the flag and the wait.
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  sigprocmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    Server server(options);
    return server.Run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-sim: %s\n", e.what());
    return 1;
  }
}

}  // namespace velkor::simtool
