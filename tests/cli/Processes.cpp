/*
 * Starts child programs with posix_spawn, collects their output and turns their end into one
 * status number. RunProgram and the SimProcess constructor share a sequence: open pipes or a
 * pseudo-terminal, queue the child's descriptors 0, 1 and 2 in a Spawn, start it, then drop the
 * parent's write ends. RunProgram then polls until both outputs close or the time limit passes,
 * while SimProcess reads just up to the first newline and leaves the child running until Stop.
 * Both finish through Reap, which bounds the wait with a SIGKILL.
 */
#include "Processes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace velkor::clitest {

namespace {

using Clock = std::chrono::steady_clock;

// Reads errno, so call it before anything else can overwrite the failed call's value.
[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

// The pointers borrow from `strings`, which must outlive the result and stay unchanged; the
// closing null is the end mark posix_spawn needs.
std::vector<char*> CStrings(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Follows the shell's convention: a child killed by SIGTERM (15) gives 143, one that exits with 3
// gives 3.
int DecodeStatus(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Waits for pid up to `limit`; kills it with SIGKILL past that. Returns the
// decoded status.
int Reap(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int raw = 0;
  for (;;) {
    // WNOHANG with a short sleep keeps the deadline in force; a blocking waitpid could outlast it.
    const pid_t r = waitpid(pid, &raw, WNOHANG);
    if (r == pid) return DecodeStatus(raw);
    if (r < 0 && errno != EINTR) return -1;
    if (Clock::now() > deadline) {
      kill(pid, SIGKILL);
      // SIGKILL cannot be caught, so this wait may block; it also collects the zombie. The status
      // is then normally 128 + 9 = 137.
      while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
      }
      return DecodeStatus(raw);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Owns the file actions; queue them on `actions` before calling Start. Copying is barred because
// two owners would destroy the same actions twice.
struct Spawn {
  posix_spawn_file_actions_t actions;
  Spawn() { posix_spawn_file_actions_init(&actions); }
  ~Spawn() { posix_spawn_file_actions_destroy(&actions); }
  Spawn(const Spawn&) = delete;
  Spawn& operator=(const Spawn&) = delete;

  pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    auto args = CStrings(argv);
    auto envp = CStrings(env);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    if (rc != 0) {
      // posix_spawn returns its error number instead of setting errno, which is where Fail looks.
      errno = rc;
      Fail("posix_spawn " + argv[0]);
    }
    return pid;
  }
};

void Pipe(Fd& read, Fd& write) {
  int fds[2];
  // Close-on-exec keeps these ends out of other children, where a stray write end would hold back
  // end-of-file. The copies dup2 makes on 1 and 2 don't carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) Fail("pipe2");
  read = Fd(fds[0]);
  write = Fd(fds[1]);
}

// Reads what is there; false once the other side is gone.
bool Drain(int fd, std::string& into) {
  char buf[4096];
  const ssize_t n = read(fd, buf, sizeof buf);
  if (n > 0) {
    into.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Zero bytes means end-of-file. A pseudo-terminal master reports a closed slave as EIO on Linux,
  // which also counts as the end.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X's in place, so the pattern must be a writable string.
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/velkor-cli-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this check, moving an object onto itself would close its own descriptor.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Pty::Pty() {
  int m = -1;
  int s = -1;
  char name[256];
  if (openpty(&m, &s, name, nullptr, nullptr) != 0) Fail("openpty");
  master = Fd(m);
  slave = Fd(s);
  slavePath = name;
  fcntl(m, F_SETFD, FD_CLOEXEC);
  fcntl(s, F_SETFD, FD_CLOEXEC);
  termios t{};
  tcgetattr(s, &t);
  // Raw mode turns off output processing, so "\n" isn't turned into "\r\n" in the captured text.
  cfmakeraw(&t);
  tcsetattr(s, TCSANOW, &t);
}

std::vector<std::string> IsolatedEnvironment(const fs::path& config) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // Inherited entries are dropped first, so that each name appears once, with the value added
    // below.
    if (entry.starts_with("XDG_CONFIG_HOME=") || entry.starts_with("VELKOR_PORT_MAP=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("XDG_CONFIG_HOME=" + config.string());
  env.push_back("VELKOR_PORT_MAP=links");
  return env;
}

RunResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const RunOptions& options) {
  Fd outRead, outWrite, errRead, errWrite;
  Pipe(errRead, errWrite);
  std::unique_ptr<Pty> pty;
  if (options.terminal) {
    pty = std::make_unique<Pty>();
    if (options.columns != 0) {
      winsize size{};
      size.ws_row = 24;
      size.ws_col = options.columns;
      // Set before the child starts, so the width is in place from its first look.
      if (ioctl(pty->slave.Get(), TIOCSWINSZ, &size) != 0) Fail("TIOCSWINSZ");
    }
    outRead = std::move(pty->master);
    outWrite = std::move(pty->slave);
  } else {
    Pipe(outRead, outWrite);
  }

  Spawn spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, outWrite.Get(), 1);
  posix_spawn_file_actions_adddup2(&spawn.actions, errWrite.Get(), 2);
  const pid_t pid = spawn.Start(argv, env);
  // While the parent held a write end, the reads would never reach end-of-file and the loop would
  // run to its deadline.
  outWrite.Reset();
  errWrite.Reset();

  RunResult result;
  const auto deadline = Clock::now() + options.limit;
  bool outOpen = true;
  bool errOpen = true;
  while (outOpen || errOpen) {
    // poll skips negative descriptors and leaves their revents at 0, so a closed stream drops out
    // while the other goes on.
    pollfd fds[2] = {{outOpen ? outRead.Get() : -1, POLLIN, 0},
                     {errOpen ? errRead.Get() : -1, POLLIN, 0}};
    // The 100 ms timeout lets the deadline be checked even when the child prints nothing.
    const int ready = poll(fds, 2, 100);
    if (ready < 0 && errno != EINTR) break;
    // Any event counts, not just POLLIN: a hang-up without data must reach Drain to be seen as the
    // end.
    if (fds[0].revents != 0) {
      const std::size_t before = result.out.size();
      outOpen = Drain(outRead.Get(), result.out);
      if (options.onOutput && result.out.size() != before) options.onOutput(result.out, pid);
    }
    if (fds[1].revents != 0) errOpen = Drain(errRead.Get(), result.err);
    if (Clock::now() > deadline) {
      result.timedOut = true;
      kill(pid, SIGKILL);
      break;
    }
  }
  result.status = Reap(pid, std::chrono::seconds(10));
  return result;
}

SimProcess::SimProcess(const std::string& exe, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const fs::path& log) {
  Fd outRead, outWrite;
  Pipe(outRead, outWrite);
  Spawn spawn;
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, outWrite.Get(), 1);
  posix_spawn_file_actions_addopen(&spawn.actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> argv{exe};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = spawn.Start(argv, env);
  outWrite.Reset();

  // Its first line is the pseudo-terminal's path.
  std::string out;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (out.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd p{outRead.Get(), POLLIN, 0};
    if (poll(&p, 1, 100) > 0 && !Drain(outRead.Get(), out)) break;
  }
  const auto nl = out.find('\n');
  if (nl == std::string::npos) {
    // A constructor that throws gets no destructor call, so the child has to be stopped here.
    Stop();
    throw std::runtime_error("velkor-sim printed no device path; see " + log.string());
  }
  ptyPath_ = out.substr(0, nl);
}

SimProcess::~SimProcess() { Stop(); }

int SimProcess::Stop() {
  // Makes repeated calls harmless: later ones return the stored status. It also keeps -1 away from
  // kill, where it would address every process the caller may signal.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    status_ = Reap(pid_, std::chrono::seconds(5));
    pid_ = -1;
  }
  return status_;
}

}  // namespace velkor::clitest
