// The loader's timing against velkor-sim on pseudo-terminals:
// - the host turnaround from a block reply complete in the receive queue to
//   the start of the next block (family 1, bytes paced at their wire time);
// - the silence after each 64-character slice of family 6 at 9600, as the
//   far end sees it through a tap, a pseudo-terminal of ours between
//   velkor-loader and velkor-sim whose every chunk either way is stamped;
// - a family 5 update at 9600 against a wire-paced controller, which only
//   succeeds when reply time-outs count from the end of the 2.13 s block.
// Not a test: `velkor_wire_bench [turnaround|reference|slices|family5]`
// prints each figure against its target and exits 1 when one is missed.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "RecordingSurface.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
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

bool Report(const char* what, double value, const char* unit, const char* target, bool met) {
  std::printf("%-44s %10.3f %-3s (target: %s) %s\n", what, value, unit, target,
              met ? "ok" : "MISSED");
  return met;
}

// The loader in this process against velkor-sim, with a second descriptor
// on velkor-sim's terminal that watches its receive count: the time each
// block reply is complete in the queue the loader waits on, to the time the
// loader starts the next block. The pseudo-terminal's own delays on the way
// in and out (the reference below) are not the loader's and stay outside.
bool Turnaround() {
  TempDir dir;
  const auto env = IsolatedEnvironment(dir.Path() / "config");
  const fs::path image = dir.Path() / "image.vkr";
  RunProgram({VELKOR_SIM_EXE, "make-image", "--code", "2", "--out", image.string()}, env);
  // Family 1 (9600 baud): the block reply's three bytes arrive a millisecond
  // apart, so a wait that wakes at the first byte and then steps picks the
  // reply up late.
  SimProcess sim(VELKOR_SIM_EXE, {"--code", "2", "--wire-paced", "--quiet"}, env);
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
  const std::int64_t start = os::MonotonicMicros();
  loader.btPGMLoadClick();
  const double seconds = static_cast<double>(os::MonotonicMicros() - start) / 1e6;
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
  std::printf("family 1 update: %s, %.1f s, %zu block turnarounds\n",
              updated ? "updated" : "FAILED", seconds, ms.size());
  const double median = Percentile(ms, 0.5);
  const double p99 = Percentile(ms, 0.99);
  bool ok = updated && !ms.empty();
  ok = Report("turnaround reply queued -> next block, median", median, "ms", "<= 0.1",
              median <= 0.1) &&
       ok;
  ok = Report("turnaround reply queued -> next block, p99", p99, "ms", "<= 1", p99 <= 1.0) && ok;
  return ok;
}

// A byte there and back over a pseudo-terminal pair, a thousand times: what
// this machine adds on every pass through a terminal and every wake-up of a
// waiting thread, which no loader can take away. Its tail bounds the
// turnaround's p99 from below, and shows in the far end's slice gaps.
void PtyReference() {
  Pty pty(testing::PtyMode::Raw);
  std::vector<double> ms;
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t start = os::MonotonicMicros();
    pty.Send("x");
    pollfd p{pty.Slave(), POLLIN, 0};
    poll(&p, 1, 1000);
    char c = 0;
    if (read(pty.Slave(), &c, 1) != 1 || write(pty.Slave(), &c, 1) != 1) break;
    if (pty.Receive(1).size() != 1) break;
    ms.push_back(static_cast<double>(os::MonotonicMicros() - start) / 1000.0);
    os::Sleep(1);
  }
  std::printf("%-44s %10.3f ms median, %.3f ms p99 (reference, no target)\n",
              "pseudo-terminal round trip on this machine", Percentile(ms, 0.5),
              Percentile(ms, 0.99));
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
  // One measurement by its name (turnaround, reference, slices, family5), or
  // all.
  const std::string only = argc > 1 ? argv[1] : "";
  bool ok = true;
  if (only.empty() || only == "turnaround") ok = velkor::Turnaround() && ok;
  if (only.empty() || only == "reference") velkor::PtyReference();
  if (only.empty() || only == "slices") ok = velkor::SliceGaps() && ok;
  if (only.empty() || only == "family5") ok = velkor::Family5() && ok;
  return ok ? 0 : 1;
}
