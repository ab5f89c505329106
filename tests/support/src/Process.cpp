#include "velkor/testing/Process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "velkor/testing/Pty.hpp"

extern char** environ;

namespace velkor::testing {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string LastLine(const std::string& text) {
  const std::vector<std::string> lines = Lines(text);
  return lines.empty() ? std::string() : lines.back();
}

namespace {

using Clock = std::chrono::steady_clock;

// The children still running, so that a test that crashes takes them with it
// rather than leaving a velkor-sim behind on a terminal of its own.
std::array<std::atomic<pid_t>, 512> g_children{};
std::array<struct sigaction, 32> g_previous{};

void KillChildren(int sig, siginfo_t* info, void* context) {
  for (auto& child : g_children) {
    const pid_t pid = child.load(std::memory_order_relaxed);
    if (pid > 0) kill(pid, SIGKILL);
  }
  // The handler that was there (the sanitizers' report, or the default).
  const struct sigaction& before = g_previous[static_cast<std::size_t>(sig)];
  if ((before.sa_flags & SA_SIGINFO) != 0 && before.sa_sigaction != nullptr) {
    before.sa_sigaction(sig, info, context);
    return;
  }
  sigaction(sig, &before, nullptr);
  if (before.sa_handler != SIG_IGN && before.sa_handler != SIG_DFL) {
    before.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);
  raise(sig);
}

void Track(pid_t pid) {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = KillChildren;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT}) {
      sigaction(sig, &sa, &g_previous[static_cast<std::size_t>(sig)]);
    }
    return true;
  }();
  (void)installed;
  for (auto& child : g_children) {
    pid_t none = 0;
    if (child.compare_exchange_strong(none, pid)) return;
  }
}

void Untrack(pid_t pid) {
  for (auto& child : g_children) {
    pid_t known = pid;
    if (child.compare_exchange_strong(known, 0)) return;
  }
}

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  int Release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

void Pipe(Fd& read, Fd& write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe2");
  read.Reset(fds[0]);
  write.Reset(fds[1]);
}

std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> WithExe(const std::string& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// How long a process killed with SIGKILL may take to be reaped before the
// test stops waiting for it: one stuck in the kernel never is.
constexpr std::chrono::seconds kAfterKill{10};

// Waits for pid (running `program`) up to `limit`; kills it with SIGKILL past
// that, and says so on stderr, so a test that fails for it shows why. Returns
// the decoded status, or -1 when it could not be reaped.
int Reap(pid_t pid, const std::string& program, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  bool killed = false;
  int raw = 0;
  // A program is usually reaped within a moment of closing its output, so
  // the first looks come soon: timings taken around a run include this.
  auto pause = std::chrono::microseconds(100);
  for (;;) {
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) {
      Untrack(pid);
      return DecodeStatus(raw);
    }
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(killed ? kAfterKill : limit)
              .count();
      std::fprintf(stderr, "%s (PID %d) %s %lld ms; %s\n", program.c_str(), static_cast<int>(pid),
                   killed ? "has not ended after SIGKILL, waited" : "still running after",
                   static_cast<long long>(ms), killed ? "left unreaped" : "sending SIGKILL");
      if (killed) return -1;
      kill(pid, SIGKILL);
      killed = true;
      deadline = Clock::now() + kAfterKill;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

#ifdef VELKOR_TEST_EMULATOR
// The ELF machine of a program file, 0 for anything else.
unsigned ElfMachine(const char* path) {
  unsigned char header[20] = {};
  Fd fd(open(path, O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0 || read(fd.Get(), header, sizeof header) != sizeof header) return 0;
  if (std::memcmp(header, "\177ELF", 4) != 0) return 0;
  return header[5] == 1 ? header[18] | header[19] << 8u : header[18] << 8u | header[19];
}

// A program of the build (the emulated machine's, as this test is), not one
// of the build machine's own tools.
bool BuiltForThisMachine(const std::string& program) {
  const unsigned own = ElfMachine("/proc/self/exe");
  return own != 0 && ElfMachine(program.c_str()) == own;
}
#endif

// The child's stdin on /dev/null, stdout on `out`, stderr on `err` or on
// `errLog` (the test's own stderr when neither is given).
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out,
            int err, const std::filesystem::path& errLog) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) {
    posix_spawn_file_actions_adddup2(&actions, err, 2);
  } else if (!errLog.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
#ifdef VELKOR_TEST_EMULATOR
  std::vector<std::string> emulated;
  if (BuiltForThisMachine(argv[0])) {
    for (std::string_view rest = VELKOR_TEST_EMULATOR;;) {
      const auto end = rest.find('\037');
      emulated.emplace_back(rest.substr(0, end));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  emulated.insert(emulated.end(), argv.begin(), argv.end());
  auto args = CStrings(emulated);
#else
  auto args = CStrings(argv);
#endif
  auto envp = CStrings(env);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    errno = rc;
    Fail("posix_spawn " + argv[0]);
  }
  Track(pid);
  return pid;
}

}  // namespace

bool Drain(int fd, std::string& into) {
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

std::vector<std::string> IsolatedEnvironment(const std::filesystem::path& config) {
  std::vector<std::string> env;
  for (const std::string& entry : CurrentEnvironment()) {
    if (entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("VELKOR_PORT_MAP=") ||
        entry.starts_with("VELKOR_LOCK_DIR=") || entry.starts_with("VELKOR_TRUSTED_KEYS=")) {
      continue;
    }
    env.push_back(entry);
  }
  std::filesystem::create_directories(config / "locks");
  env.push_back("XDG_CONFIG_HOME=" + config.string());
  env.push_back("VELKOR_PORT_MAP=links");
  env.push_back("VELKOR_LOCK_DIR=" + (config / "locks").string());
  return env;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const RunOptions& options) {
  Fd errRead, errWrite;
  Pipe(errRead, errWrite);
  Fd outPipeRead, outPipeWrite;
  std::unique_ptr<Pty> pty;
  if (options.terminal) {
    pty = std::make_unique<Pty>(PtyMode::Raw);
    if (options.columns != 0 || options.lines != 0) {
      winsize size{};
      size.ws_row = options.lines != 0 ? options.lines : 24;
      size.ws_col = options.columns != 0 ? options.columns : 80;
      if (ioctl(pty->Slave(), TIOCSWINSZ, &size) != 0) Fail("TIOCSWINSZ");
    }
  } else {
    Pipe(outPipeRead, outPipeWrite);
  }
  const int outRead = pty ? pty->Master() : outPipeRead.Get();

  const pid_t pid = Spawn(argv, env, pty ? pty->Slave() : outPipeWrite.Get(), errWrite.Get(), {});
  // Only the child holds the writing ends now, so its end closes them.
  if (pty) pty->CloseSlave();
  outPipeWrite.Reset();
  errWrite.Reset();

  RunResult result;
  const auto deadline = Clock::now() + options.limit;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    pollfd fds[2] = {{outOpen ? outRead : -1, POLLIN, 0},
                     {errOpen ? errRead.Get() : -1, POLLIN, 0}};
    const int ready = poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      const std::size_t before = result.out.size();
      outOpen = Drain(outRead, result.out);
      if (options.onOutput && result.out.size() != before) options.onOutput(result.out, pid);
    }
    if (fds[1].revents != 0) errOpen = Drain(errRead.Get(), result.err);
    if (Clock::now() > deadline) {
      result.timedOut = true;
      std::fprintf(stderr, "%s (PID %d) still running after %lld s; sending SIGKILL\n",
                   argv[0].c_str(), static_cast<int>(pid),
                   static_cast<long long>(options.limit.count()));
      kill(pid, SIGKILL);
      break;
    }
  }
  result.status = Reap(pid, argv[0], std::chrono::seconds(10));
  return result;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                 const std::filesystem::path& errLog) {
  Fd outRead, outWrite;
  Pipe(outRead, outWrite);
  program_ = argv.at(0);
  pid_ = Spawn(argv, env, outWrite.Get(), -1, errLog);
  out_ = outRead.Release();
}

Process::~Process() {
  Stop();
  close(out_);
}

std::optional<std::string> Process::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const auto nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return std::nullopt;
    if (ready > 0 && !Drain(out_, pending_)) return std::nullopt;
  }
}

int Process::Stop(std::chrono::milliseconds grace) {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    status_ = Reap(pid_, program_, grace);
    pid_ = -1;
  }
  return status_;
}

int Process::Wait(std::chrono::milliseconds limit) {
  if (pid_ > 0) {
    status_ = Reap(pid_, program_, limit);
    pid_ = -1;
  }
  return status_;
}

SimProcess::SimProcess(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::filesystem::path& errLog)
    : process_(WithExe(exe, args), env, errLog) {
  constexpr std::chrono::seconds kLimit{10};
  const auto start = Clock::now();
  ptyPath_ = process_.ReadLine(kLimit).value_or("");
  // One that refuses to start ends at once; one that neither ends nor
  // prints is stuck, which the test's failure alone would not say.
  if (ptyPath_.empty() && Clock::now() - start >= kLimit) {
    std::fprintf(stderr, "%s (PID %d) printed no terminal path within %lld s\n", exe.c_str(),
                 static_cast<int>(process_.Pid()), static_cast<long long>(kLimit.count()));
  }
}

}  // namespace velkor::testing
