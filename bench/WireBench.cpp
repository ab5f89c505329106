// The loader's timing against velkor-sim on pseudo-terminals:
// - the host turnaround from a block reply complete in the receive queue to
//   the start of the next block (family 1, bytes paced at their wire time),
//   beside a bare pseudo-terminal round trip of the same sizes measured at
//   the same time;
// - whole updates of every family, velkor-loader against velkor-sim, beside
//   their ideal: the same update on the simulated line's virtual clock;
// - the silence after each 64-character slice of family 6 at 9600, as the
//   far end sees it through a tap, a pseudo-terminal of ours between
//   velkor-loader and velkor-sim whose every chunk either way is stamped;
// - a family 5 update at 9600 against a wire-paced controller, which only
//   succeeds when reply time-outs count from the end of the 2.13 s block.
// Not a test: `velkor_wire_bench [turnaround|families|slices|family5]`
// prints each figure against its target, and the machine's load, and exits
// 1 when one is missed. Measure at low load.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "Load.hpp"
#include "RecordingSurface.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using bench::PrintLoad;
using testing::IsolatedEnvironment;
using testing::Pty;
using testing::RunProgram;
using testing::RunResult;
using testing::SimProcess;
using testing::TempDir;

struct Chunk {
  std::int64_t atUs;
  bool fromLoader;
  std::string bytes;
};

// The line between the loader, which opens LoaderPath(), and velkor-sim's
// terminal: bytes go on at once, at the line rate the loader set, and
// velkor-sim learns when the loader lets go of the port as it would
// without the tap (its terminal's exclusive mode follows the loader's).
class Tap {
 public:
  explicit Tap(const std::string& simTerminal) {
    sim_ = open(simTerminal.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (sim_ < 0) throw std::runtime_error("cannot open " + simTerminal);
    termios t{};
    tcgetattr(sim_, &t);
    cfmakeraw(&t);
    tcsetattr(sim_, TCSANOW, &t);
    thread_ = std::thread([this] { Run(); });
  }
  ~Tap() {
    stop_ = true;
    thread_.join();
    close(sim_);
  }
  Tap(const Tap&) = delete;
  Tap& operator=(const Tap&) = delete;

  const std::string& LoaderPath() const { return loader_.SlavePath(); }
  std::vector<Chunk> Log() {
    std::lock_guard guard(lock_);
    return log_;
  }

 private:
  void Run() {
    speed_t rate = 0;
    int exclusive = 0;
    char buf[4096];
    while (!stop_) {
      pollfd p[2] = {{loader_.Master(), POLLIN, 0}, {sim_, POLLIN, 0}};
      poll(p, 2, 2);
      int held = 0;
      if (ioctl(loader_.Slave(), TIOCGEXCL, &held) == 0 && held != exclusive) {
        exclusive = held;
        ioctl(sim_, held ? TIOCEXCL : TIOCNXCL);
      }
      if (p[0].revents & POLLIN) {
        const ssize_t n = read(loader_.Master(), buf, sizeof buf);
        if (n > 0) {
          Record(true, buf, n);
          const termios line = loader_.MasterSettings();
          if (cfgetospeed(&line) != rate) {
            rate = cfgetospeed(&line);
            termios t{};
            tcgetattr(sim_, &t);
            cfsetispeed(&t, rate);
            cfsetospeed(&t, rate);
            tcsetattr(sim_, TCSANOW, &t);
          }
          Forward(sim_, buf, n);
        }
      }
      if (p[1].revents & POLLIN) {
        const ssize_t n = read(sim_, buf, sizeof buf);
        if (n > 0) {
          Forward(loader_.Master(), buf, n);
          Record(false, buf, n);
        }
      }
    }
  }
  void Record(bool fromLoader, const char* bytes, ssize_t n) {
    std::lock_guard guard(lock_);
    log_.push_back(
        {os::MonotonicMicros(), fromLoader, std::string(bytes, static_cast<std::size_t>(n))});
  }
  static void Forward(int fd, const char* bytes, ssize_t n) {
    ssize_t done = 0;
    while (done < n) {
      const ssize_t w = write(fd, bytes + done, static_cast<std::size_t>(n - done));
      if (w > 0) {
        done += w;
      } else {
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
      }
    }
  }

  Pty loader_;
  int sim_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<Chunk> log_;
  std::thread thread_;
};

// One write of the loader: chunks from it that follow each other closely.
struct Burst {
  std::int64_t startUs;
  std::size_t size;
  bool afterReply;  // velkor-sim spoke since the loader's previous write
};

std::vector<Burst> Bursts(const std::vector<Chunk>& log) {
  std::vector<Burst> bursts;
  std::int64_t lastLoaderUs = -1'000'000;
  bool simSpoke = false;
  for (const Chunk& c : log) {
    if (!c.fromLoader) {
      simSpoke = true;
      continue;
    }
    if (!bursts.empty() && !simSpoke && c.atUs - lastLoaderUs < 5'000) {
      bursts.back().size += c.bytes.size();
    } else {
      bursts.push_back({c.atUs, c.bytes.size(), simSpoke});
    }
    lastLoaderUs = c.atUs;
    simSpoke = false;
  }
  return bursts;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

double CpuSeconds(int who) {
  rusage ru{};
  getrusage(who, &ru);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

// An update of `image` through the tap, with velkor-sim given `simArgs`.
struct Run {
  RunResult result;
  std::vector<Chunk> log;
  double seconds = 0;
};

Run Update(int code, const std::vector<std::string>& simArgs, std::size_t eraseFrom,
           std::size_t keep) {
  TempDir dir;
  const auto env = IsolatedEnvironment(dir.Path() / "config");
  const fs::path image = dir.Path() / "image.vkr";
  RunProgram(
      {VELKOR_SIM_EXE, "make-image", "--code", std::to_string(code), "--out", image.string()}, env);
  if (eraseFrom > 0) {
    auto bytes = testing::ReadFileBytes(image);
    for (std::size_t i = eraseFrom; i < bytes.size(); ++i) {
      if (i != keep) bytes[i] = 0xFF;
    }
    testing::WriteFileBytes(image, bytes);
  }
  std::vector<std::string> args = {"--code", std::to_string(code), "--quiet"};
  args.insert(args.end(), simArgs.begin(), simArgs.end());
  SimProcess sim(VELKOR_SIM_EXE, args, env);
  Tap tap(sim.PtyPath());
  const fs::path links = dir.Path() / "config" / "velkor-loader" / "ports";
  fs::create_directories(links);
  fs::create_symlink(tap.LoaderPath(), links / "com4");

  Run run;
  const std::int64_t start = os::MonotonicMicros();
  testing::RunOptions options;
  options.limit = std::chrono::seconds(400);
  run.result =
      RunProgram({VELKOR_LOADER_EXE, "update", image.string(), "--port", "COM4"}, env, options);
  run.seconds = static_cast<double>(os::MonotonicMicros() - start) / 1e6;
  run.log = tap.Log();
  return run;
}

bool Report(const char* what, double value, const char* unit, const std::string& target, bool met) {
  std::printf("%-48s %10.3f %-3s (target: %s) %s\n", what, value, unit, target.c_str(),
              met ? "ok" : "MISSED");
  return met;
}

// velkor-sim stands in for a controller's UART, which sends each byte when
// it is due: at real-time priority, where this user may set it, its wire
// pacing stays within tens of microseconds on a loaded machine. Says so
// when it may not.
void PaceLikeHardware(const SimProcess& sim) {
  sched_param p{};
  p.sched_priority = 10;
  if (sched_setscheduler(sim.Pid(), SCHED_FIFO, &p) != 0) {
    std::printf("(velkor-sim at normal priority: its own delays count in these figures)\n");
  }
}

// A block reply there and back over a bare pseudo-terminal pair, every 5 ms
// until stopped, in a thread of its own: three bytes in, the poll of the
// side that waits, a read, 32 bytes out, and their arrival at the far side.
// It is what this machine adds on every pass through a terminal and every
// wake-up of a waiting thread, measured under the same load as the loader
// beside it; its tail bounds the turnaround's p99 from below.
class RoundTrips {
 public:
  RoundTrips() : pty_(testing::PtyMode::Raw), thread_([this] { Run(); }) {}
  ~RoundTrips() { Stop(); }
  RoundTrips(const RoundTrips&) = delete;
  RoundTrips& operator=(const RoundTrips&) = delete;

  // Ends the measurement; the round trips in milliseconds.
  std::vector<double> Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return ms_;
  }

 private:
  void Run() {
    const std::string reply = "55.";
    const std::string block(32, '0');
    char in[64];
    while (!stop_) {
      const std::int64_t start = os::MonotonicMicros();
      pty_.Send(reply);
      std::size_t got = 0;
      while (got < reply.size()) {
        pollfd p{pty_.Slave(), POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) return;
        const ssize_t n = read(pty_.Slave(), in, sizeof in);
        if (n <= 0) return;
        got += static_cast<std::size_t>(n);
      }
      if (write(pty_.Slave(), block.data(), block.size()) != static_cast<ssize_t>(block.size())) {
        return;
      }
      if (pty_.Receive(block.size()).size() != block.size()) return;
      ms_.push_back(static_cast<double>(os::MonotonicMicros() - start) / 1000.0);
      os::Sleep(5);
    }
  }

  Pty pty_;
  std::atomic<bool> stop_{false};
  std::vector<double> ms_;
  std::thread thread_;
};

// The loader in this process against velkor-sim, with a second descriptor
// on velkor-sim's terminal that watches its receive count: the time each
// block reply is complete in the queue the loader waits on, to the time the
// loader starts the next block. The pseudo-terminal's own delays on the way
// in and out (the round trips beside it) are not the loader's and stay
// outside.
bool Turnaround() {
  PrintLoad("before");
  TempDir dir;
  const auto env = IsolatedEnvironment(dir.Path() / "config");
  const fs::path image = dir.Path() / "image.vkr";
  RunProgram({VELKOR_SIM_EXE, "make-image", "--code", "2", "--out", image.string()}, env);
  // Family 1 (9600 baud): the block reply's three bytes arrive a millisecond
  // apart, so a wait that wakes at the first byte and then steps picks the
  // reply up late.
  SimProcess sim(VELKOR_SIM_EXE, {"--code", "2", "--wire-paced", "--quiet"}, env);
  PaceLikeHardware(sim);
  const int watch = open(sim.PtyPath().c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (watch < 0) throw std::runtime_error("cannot open " + sim.PtyPath());
  testing::ScopedEnv locks("VELKOR_LOCK_DIR", (dir.Path() / "config" / "locks").string());

  std::atomic<bool> done{false};
  std::vector<std::int64_t> complete;  // each time the queue reached a whole reply
  std::thread watcher([&] {
    int last = 0;
    while (!done) {
      int queued = 0;
      if (ioctl(watch, FIONREAD, &queued) != 0) break;
      if (queued >= 3 && last < 3) complete.push_back(os::MonotonicMicros());
      last = queued;
    }
  });
  struct Blocks : LoaderObserver {
    std::vector<std::int64_t> sent;
    void OnEvent(const Event& e) override {
      if (std::holds_alternative<events::BlockSent>(e.data)) sent.push_back(e.timeUs);
    }
  } blocks;
  testing::RecordingSurface surface;
  surface.autoDetect = false;
  surface.portText = sim.PtyPath();
  surface.fileName = image.string();
  surface.idleLimitMs = kWindowlessIdleLimitMs;
  TCOMPort port;
  port.BaudRate = 9600;
  TDeviceProfile profile;
  TfUpdate loader(surface, port, profile);
  loader.SetObserver(&blocks);
  RoundTrips reference;
  const double cpu = CpuSeconds(RUSAGE_THREAD);
  const std::int64_t start = os::MonotonicMicros();
  loader.btPGMLoadClick();
  const double seconds = static_cast<double>(os::MonotonicMicros() - start) / 1e6;
  const double cpuSeconds = CpuSeconds(RUSAGE_THREAD) - cpu;
  const std::vector<double> bare = reference.Stop();
  done = true;
  watcher.join();
  close(watch);

  std::vector<double> ms;
  for (std::size_t i = 1; i < blocks.sent.size(); ++i) {
    // The reply to block i-1: the last whole reply queued before block i.
    const auto it = std::lower_bound(complete.begin(), complete.end(), blocks.sent[i]);
    if (it == complete.begin() || *std::prev(it) < blocks.sent[i - 1]) continue;
    ms.push_back(static_cast<double>(blocks.sent[i] - *std::prev(it)) / 1000.0);
  }
  const bool updated = loader.LastOutcome() == Outcome::Updated;
  std::printf("family 1 update: %s, %.1f s, %zu block turnarounds, %zu bare round trips\n",
              updated ? "updated" : "FAILED", seconds, ms.size(), bare.size());
  const double median = Percentile(ms, 0.5);
  const double p99 = Percentile(ms, 0.99);
  const double bareP99 = Percentile(bare, 0.99);
  std::printf("%-48s %10.3f ms median, %.3f ms p99 (reference, no target)\n",
              "bare pseudo-terminal round trip, same time", Percentile(bare, 0.5), bareP99);
  bool ok = updated && !ms.empty() && !bare.empty();
  ok = Report("turnaround reply queued -> next block, median", median, "ms", "<= 0.1",
              median <= 0.1) &&
       ok;
  char target[64];
  std::snprintf(target, sizeof target, "<= 1.5 x the round trip's p99, %.3f", 1.5 * bareP99);
  ok = Report("turnaround reply queued -> next block, p99", p99, "ms", target,
              p99 <= 1.5 * bareP99) &&
       ok;
  ok = Report("loader CPU of the update", 100.0 * cpuSeconds / seconds, "%",
              "<= 1 of its wall time", cpuSeconds <= 0.01 * seconds) &&
       ok;
  PrintLoad("after");
  return ok;
}

// One controller code of each family, with a sample image of its own.
struct FamilyCase {
  int family;
  int code;
};
constexpr FamilyCase kFamilyCases[] = {{1, 0}, {2, 4}, {3, 161}, {5, 6}, {6, 32}, {7, 9}, {8, 11}};

// What a whole update of `code` takes at best: velkor_ideal_update's figure.
double IdealSeconds(int code, const fs::path& image, const std::vector<std::string>& env) {
  const RunResult r = RunProgram({VELKOR_IDEAL_EXE, std::to_string(code), image.string()}, env);
  if (r.status != 0) throw std::runtime_error("velkor_ideal_update failed: " + r.err);
  return std::strtod(r.out.c_str(), nullptr);
}

// How late this machine wakes a process from a 30 ms sleep (the loader's
// timer slack, 1 us): every write and pause of an update pays it once, so
// it bounds from below what an update costs beyond its ideal.
void PrintWakeUpLatency() {
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::vector<double> lateUs;
  for (int i = 0; i < 100; ++i) {
    const std::int64_t start = os::MonotonicMicros();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    lateUs.push_back(static_cast<double>(os::MonotonicMicros() - start - 30000));
  }
  std::printf("%-48s %10.3f ms median, %.3f ms p90 (reference, no target)\n",
              "wake-up after a 30 ms sleep, how late", Percentile(lateUs, 0.5) / 1000,
              Percentile(lateUs, 0.9) / 1000);
}

// velkor-loader on a port that opens and never answers: 2.58 s of pauses and
// time-outs, and 23 ms of characters on the wire.
bool SilentPort() {
  TempDir dir;
  const auto env = IsolatedEnvironment(dir.Path() / "config");
  const fs::path image = dir.Path() / "image.vkr";
  RunProgram({VELKOR_SIM_EXE, "make-image", "--code", "2", "--out", image.string()}, env);
  Pty silent(testing::PtyMode::Raw);
  const fs::path links = dir.Path() / "config" / "velkor-loader" / "ports";
  fs::create_directories(links);
  fs::create_symlink(silent.SlavePath(), links / "com4");
  const std::int64_t start = os::MonotonicMicros();
  const RunResult r =
      RunProgram({VELKOR_LOADER_EXE, "--quiet", "update", image.string(), "--port", "COM4"}, env);
  const double seconds = static_cast<double>(os::MonotonicMicros() - start) / 1e6;
  // Exit status 4: no controller found.
  return Report("update on a silent port", seconds, "s", "2.60, within 1 %",
                r.status == 4 && seconds >= 2.58 && seconds <= 2.60 * 1.01);
}

// velkor-loader updating velkor-sim (wire-paced) straight over its terminal,
// each family against its ideal, and the loader's CPU against its wall time.
bool Families() {
  PrintLoad("before");
  PrintWakeUpLatency();
  bool ok = true;
  for (const FamilyCase& c : kFamilyCases) {
    TempDir dir;
    const auto env = IsolatedEnvironment(dir.Path() / "config");
    const fs::path image = dir.Path() / "image.vkr";
    RunProgram(
        {VELKOR_SIM_EXE, "make-image", "--code", std::to_string(c.code), "--out", image.string()},
        env);
    const double ideal = IdealSeconds(c.code, image, env);
    SimProcess sim(
        VELKOR_SIM_EXE,
        {"--code", std::to_string(c.code), "--wire-paced", "--wake-early", "300", "--quiet"}, env);
    PaceLikeHardware(sim);
    const fs::path links = dir.Path() / "config" / "velkor-loader" / "ports";
    fs::create_directories(links);
    fs::create_symlink(sim.PtyPath(), links / "com4");
    testing::RunOptions options;
    options.limit = std::chrono::seconds(400);
    const double cpu = CpuSeconds(RUSAGE_CHILDREN);
    const std::int64_t start = os::MonotonicMicros();
    const RunResult r = RunProgram(
        {VELKOR_LOADER_EXE, "--quiet", "update", image.string(), "--port", "COM4"}, env, options);
    const double seconds = static_cast<double>(os::MonotonicMicros() - start) / 1e6;
    const double cpuSeconds = CpuSeconds(RUSAGE_CHILDREN) - cpu;
    char what[64];
    std::snprintf(what, sizeof what, "family %d (code %d), %.3f s against %.3f s", c.family, c.code,
                  seconds, ideal);
    ok = Report(what, seconds / ideal, "x", "<= 1.005 of the ideal",
                r.status == 0 && seconds <= 1.005 * ideal) &&
         ok;
    ok = Report("  its CPU", 100.0 * cpuSeconds / seconds, "%", "<= 1 of its wall time",
                cpuSeconds <= 0.01 * seconds) &&
         ok;
  }
  ok = SilentPort() && ok;
  PrintLoad("after");
  return ok;
}

bool SliceGaps() {
  // Family 6 at 9600: 16 slices of 64 characters a block, two blocks.
  const Run run = Update(32, {"--wire-paced", "--rates", "9600"}, 0xC00 + 2 * 512, 0xBFC);
  std::vector<double> gaps;
  const std::vector<Burst> bursts = Bursts(run.log);
  for (std::size_t i = 0; i + 1 < bursts.size(); ++i) {
    const Burst& slice = bursts[i];
    // A slice followed by the next slice of the same block: no reply between.
    if (slice.size != 64 || bursts[i + 1].afterReply) continue;
    const std::int64_t wireUs = static_cast<std::int64_t>(slice.size) * 10'000'000 / 9600;
    gaps.push_back(static_cast<double>(bursts[i + 1].startUs - slice.startUs - wireUs) / 1000.0);
  }
  std::printf("family 6 update at 9600: status %d, %.1f s, %zu slice gaps\n", run.result.status,
              run.seconds, gaps.size());
  // Seen from the far end, each slice arrives late by whatever the terminal
  // and the scheduler add (the reference above): one gap grows as the next
  // shrinks. The median is the loader's.
  const double median = Percentile(gaps, 0.5);
  bool ok = run.result.status == 0 && !gaps.empty();
  ok =
      Report("silence after a slice, median", median, "ms", "100, at least 99.5", median >= 99.5) &&
      ok;
  Report("silence after a slice, least",
         gaps.empty() ? 0 : *std::min_element(gaps.begin(), gaps.end()), "ms",
         "none, the terminal's jitter", true);
  return ok;
}

bool Family5() {
  const Run run = Update(6, {"--wire-paced", "--rates", "9600"}, 0, 0);
  std::size_t blocks = 0;
  for (const Burst& b : Bursts(run.log)) blocks += b.size >= 2048 ? 1 : 0;
  std::printf("family 5 update at 9600: %zu blocks of 2,048 characters\n", blocks);
  return Report("family 5 at 9600, wire-paced: update time", run.seconds, "s",
                "succeeds (exit status 0)", run.result.status == 0);
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  // velkor-sim and velkor-loader inherit this: the controller's bytes then
  // leave when due, as a UART sends them, rather than up to 50 us late as
  // Linux lets a timer run by default.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  // One measurement by its name (turnaround, families, slices, family5), or
  // all.
  const std::string only = argc > 1 ? argv[1] : "";
  bool ok = true;
  if (only.empty() || only == "turnaround") ok = velkor::Turnaround() && ok;
  if (only.empty() || only == "families") ok = velkor::Families() && ok;
  if (only.empty() || only == "slices") ok = velkor::SliceGaps() && ok;
  if (only.empty() || only == "family5") ok = velkor::Family5() && ok;
  return ok ? 0 : 1;
}
