#include "PosixRunner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "ExitStatus.hpp"
#include "WorkerLines.hpp"

extern char** environ;

namespace velkor::production {

namespace {

using Clock = std::chrono::steady_clock;

// A worker stopped on the way out after an error gets this long to send its
// abort request and remove its lock before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(3);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

void MakePipe(Fd& read, Fd& write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  read.Reset(fds[0]);
  write.Reset(fds[1]);
}

// The signals that stop the station, and so its workers.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signo);
  return set;
}

void SetDisposition(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signo, &sa, nullptr);
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecWorker(char* const* argv, pid_t station, const sigset_t& mask, int out,
                             int err) {
  // A station that goes, killed or not, stops its workers as Ctrl-C would.
  // The signal comes when the thread that forked ends: the station forks
  // from its one thread, which lasts as long as the station.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != station) _exit(kInterrupted + SIGTERM);
  // The station's handlers are not the worker's: a stop that came since the
  // fork is still pending, and ends the worker before it touches a port.
  SetDisposition(SIGINT, SIG_DFL);
  SetDisposition(SIGTERM, SIG_DFL);
  // A station that has gone leaves the pipes closed: a write then fails
  // instead of killing the worker before it has sent its abort request.
  SetDisposition(SIGPIPE, SIG_IGN);
  // A terminal that hangs up stops the station, which passes the stop on.
  SetDisposition(SIGHUP, SIG_IGN);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(kFailed);
  dup2(null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(err >= 0 ? err : null, 2);
  execve(argv[0], argv, environ);
  _exit(kFailed);
}

// A velkor-loader process of one port: an update with its stdout and stderr
// on pipes, or a probe whose output is dropped. Stopped and reaped if it is
// still running when this goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool capture) {
    Fd outWrite, errWrite;
    if (capture) {
      MakePipe(out_, outWrite);
      MakePipe(err_, errWrite);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t station = getpid();
    // Blocked across the fork, so that a stop cannot reach the child while
    // it still runs the station's handler.
    const sigset_t stops = StopSignals();
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &stops, &mask);
    pid_ = fork();
    if (pid_ == 0) ExecWorker(args.data(), station, mask, outWrite.Get(), errWrite.Get());
    const int forkError = errno;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(forkError));
  }
  // Only on the way out after an error: the stop first, so that the worker
  // sends its abort request and removes its lock; killed if it lingers.
  ~Child() {
    if (pid_ <= 0) return;
    out_.Reset();
    err_.Reset();
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  Fd& Out() { return out_; }
  // Its CPU time once it has Ended.
  double CpuS() const { return cpuS_; }
  Fd& Err() { return err_; }
  void Signal(int signo) const {
    if (pid_ > 0) kill(pid_, signo);
  }
  // Its exit status (128 + signal for a signal) once it has ended and both
  // pipes are drained.
  std::optional<int> Ended() {
    if (out_.Get() >= 0 || err_.Get() >= 0) return std::nullopt;
    int raw = 0;
    rusage usage{};
    if (wait4(pid_, &raw, WNOHANG, &usage) != pid_) return std::nullopt;
    pid_ = -1;
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    cpuS_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    if (WIFSIGNALED(raw)) return kInterrupted + WTERMSIG(raw);
    return WEXITSTATUS(raw);
  }

 private:
  pid_t pid_ = -1;
  double cpuS_ = 0;
  Fd out_;
  Fd err_;
};

// Reads what is there into `buffer`; closes `fd` at the end of its data.
void Drain(Fd& fd, std::string& buffer) {
  char chunk[4096];
  const ssize_t n = read(fd.Get(), chunk, sizeof chunk);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.Reset();
  }
}

// Takes the complete lines off the front of `buffer`; at the end of the
// data (`all`) a last line without its newline too.
std::vector<std::string> TakeLines(std::string& buffer, bool all) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(buffer.substr(start, nl - start));
  }
  buffer.erase(0, start);
  if (all && !buffer.empty()) lines.push_back(std::exchange(buffer, std::string()));
  return lines;
}

}  // namespace

std::string SelfExecutable() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error(std::string("/proc/self/exe: ") + std::strerror(errno));
  return std::string(path, static_cast<std::size_t>(n));
}

class PosixRunners::Runner : public UnitRunner {
 public:
  Runner(PosixRunners& owner, std::string port) : owner_(owner), port_(std::move(port)) {
    owner_.runners_.push_back(this);
  }
  ~Runner() override {
    child_.reset();
    auto& all = owner_.runners_;
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
  }

  void StartUpdate() override { Start(true); }
  void StartProbe() override { Start(false); }

  std::optional<UnitEnd> Collect(UnitEvents& events) override {
    if (!child_) return std::nullopt;
    if (update_) {
      for (const auto& line : TakeLines(out_, child_->Out().Get() < 0)) {
        ReadWorkerLine(line, events, result_);
      }
      for (const auto& line : TakeLines(err_, child_->Err().Get() < 0)) events.OnText(line);
    }
    const auto status = child_->Ended();
    if (!status) return std::nullopt;
    const double cpu = child_->CpuS();
    child_.reset();
    return UnitEnd{*status, std::exchange(result_, std::nullopt), cpu};
  }

  void Stop(StopKind kind) override {
    if (child_) child_->Signal(kind == StopKind::Interrupt ? SIGINT : SIGTERM);
  }

  // The descriptors to wait on, and where their data goes.
  void Watch(std::vector<pollfd>& fds, std::vector<std::pair<Fd*, std::string*>>& sinks) {
    if (!child_) return;
    for (auto [fd, buffer] : {std::pair{&child_->Out(), &out_}, {&child_->Err(), &err_}}) {
      if (fd->Get() < 0) continue;
      fds.push_back({fd->Get(), POLLIN, 0});
      sinks.emplace_back(fd, buffer);
    }
  }

 private:
  void Start(bool update) {
    update_ = update;
    out_.clear();
    err_.clear();
    result_.reset();
    child_ = std::make_unique<Child>(owner_.command_(port_, update), update);
  }

  PosixRunners& owner_;
  std::string port_;
  std::unique_ptr<Child> child_;
  bool update_ = false;
  std::string out_, err_;
  std::optional<Result> result_;
};

PosixRunners::PosixRunners(WorkerCommand command) : command_(std::move(command)) {}

PosixRunners::~PosixRunners() = default;

std::unique_ptr<UnitRunner> PosixRunners::Make(const std::string& port) {
  return std::make_unique<Runner>(*this, port);
}

void PosixRunners::Wait(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  std::vector<std::pair<Fd*, std::string*>> sinks;
  for (Runner* r : runners_) r->Watch(fds, sinks);
  // A signal cuts the wait short (poll is never restarted).
  const int ready = poll(fds.data(), fds.size(), static_cast<int>(timeout.count()));
  if (ready <= 0) return;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    if (fds[i].revents != 0) Drain(*sinks[i].first, *sinks[i].second);
  }
}

}  // namespace velkor::production
