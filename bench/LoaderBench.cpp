// How long the loader's waits take on a real line, and what they cost: a
// reply wait that gets nothing, discovery on a port that never answers, and
// an auto-detect scan with no port at all; and what an open costs on a
// machine that runs 2,000 other processes. COM numbers resolve only through
// links in temporary folders, so no real device is ever opened.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <variant>
#include <vector>

#include "Cases.hpp"
#include "RecordingSurface.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

using bench::Case;
using bench::Cost;
using bench::Measure;
using testing::LinkedPorts;
using testing::Pty;

// The loader with a window that does nothing, on its own port object.
struct Loader {
  testing::RecordingSurface surface;
  TCOMPort port;
  TDeviceProfile profile;
  TfUpdate update{surface, port, profile};
};

// The five-second wait for the answer to a program request on an open port
// that nothing answers, idling as a front end with window events (1 ms) or
// without them (the command line). The answer is due a few milliseconds in,
// so the wait is awake around then as well.
Cost UnansweredWait(std::uint32_t idleLimitMs) {
  Pty pty;
  Loader loader;
  loader.surface.idleLimitMs = idleLimitMs;
  loader.port.SelectPort(PortId{0, pty.SlavePath()});
  loader.port.BaudRate = 9600;
  if (!loader.port.Open()) std::abort();
  loader.update.CmdStr = proto::ProgramRequest(1);
  loader.update.SendCmd(loader.update.CmdStr);
  const Cost cost = Measure([&] { loader.update.WaitResponse(1, 5.0f); });
  loader.port.Close();
  return cost;
}

// Discovery on one named port that opens and never answers.
Cost SilentPortDiscovery() {
  LinkedPorts ports;
  Pty pty;
  ports.Link(9, pty.SlavePath());
  Loader loader;
  loader.surface.autoDetect = false;
  loader.surface.portText = "COM9";
  return Measure([&] { loader.update.LinkToMC(); });
}

// Auto-detect over COM1 to COM255 when no COM number names a device.
Cost EmptyScan() {
  LinkedPorts ports;
  Loader loader;
  loader.surface.autoDetect = true;
  return Measure([&] { loader.update.LinkToMC(); });
}

// Idle processes of this user, as a busy machine has: each one is a /proc
// entry with descriptors that a search for the holders of a device walks.
// All are stopped and reaped when the object goes.
class Crowd {
 public:
  explicit Crowd(int count) {
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addopen(&files, fd, "/dev/null", O_RDWR, 0);
    }
    char sleep[] = "/bin/sleep";
    char forever[] = "3600";
    char* argv[] = {sleep, forever, nullptr};
    char* envp[] = {nullptr};
    for (int i = 0; i < count; ++i) {
      pid_t pid = 0;
      if (posix_spawn(&pid, sleep, &files, nullptr, argv, envp) != 0) break;
      pids_.push_back(pid);
    }
    posix_spawn_file_actions_destroy(&files);
    if (static_cast<int>(pids_.size()) != count) {
      std::fprintf(stderr, "only %zu of %d processes started\n", pids_.size(), count);
    }
  }
  ~Crowd() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

 private:
  std::vector<pid_t> pids_;
};

constexpr int kCrowd = 2000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// One open and close as discovery makes it, 200 times with 2,000 other
// processes running: the median of each, and the slowest shown beside it.
Cost OpenAmongOthers() {
  Crowd crowd(kCrowd);
  Pty pty;
  TCOMPort port;
  port.SelectPort(PortId{0, pty.SlavePath()});
  port.BaudRate = 115200;
  std::vector<double> wall;
  std::vector<double> cpu;
  for (int i = 0; i < 200; ++i) {
    const Cost c = Measure([&] {
      if (!port.Open()) std::abort();
      port.Close();
    });
    wall.push_back(c.wallSeconds);
    cpu.push_back(c.cpuSeconds);
  }
  std::printf("  open and close: median %.3f ms, slowest %.3f ms of %zu\n", Median(wall) * 1e3,
              *std::max_element(wall.begin(), wall.end()) * 1e3, wall.size());
  return {Median(wall), Median(cpu)};
}

// The search for another holder of the device alone, as discovery makes it
// once before its first byte, the transfer inside the pause before each
// program request, and `ports --probe`.
Cost HolderSearchAmongOthers() {
  Crowd crowd(kCrowd);
  Pty pty;
  const std::vector<PortId> ports{PortId{0, pty.SlavePath()}};
  return Measure([&] {
    if (os::FindOtherHolders(ports).front().code != 0) std::abort();
  });
}

// Times a loader's events as they come.
struct Stamps : LoaderObserver {
  std::vector<Event> events;
  void OnEvent(const Event& e) override { events.push_back(e); }
};

// When a write began: its end less its wire time, 10 bits a character.
double WriteStartSeconds(const Event& e) {
  const auto& w = std::get<events::BytesWritten>(e.data);
  return static_cast<double>(e.timeUs) / 1e6 - static_cast<double>(w.bytes.size()) * 10.0 / w.rate;
}

// Discovery on a silent port with 2,000 other processes running: the port's
// own time, from just before its open to the end of discovery (the search
// for holders comes before it, once for every port), and from that open to
// the first byte sent.
struct SilentPortFigures {
  Cost port;
  double openToFirstByteSeconds = 0;
};
SilentPortFigures SilentPortAmongOthersMeasured() {
  Crowd crowd(kCrowd);
  LinkedPorts ports;
  Pty pty;
  ports.Link(9, pty.SlavePath());
  Loader loader;
  Stamps stamps;
  loader.update.SetObserver(&stamps);
  loader.surface.autoDetect = false;
  loader.surface.portText = "COM9";
  std::int64_t openUs = 0;
  double openCpu = 0;
  // Events are processed once a port is named, right before its open.
  loader.surface.onEvents = [&] {
    if (openUs != 0) return;
    openUs = os::MonotonicMicros();
    openCpu = bench::CpuSeconds();
  };
  loader.update.LinkToMC();
  SilentPortFigures f;
  f.port = {static_cast<double>(os::MonotonicMicros() - openUs) / 1e6,
            bench::CpuSeconds() - openCpu};
  for (const Event& e : stamps.events) {
    if (std::holds_alternative<events::BytesWritten>(e.data)) {
      f.openToFirstByteSeconds = WriteStartSeconds(e) - static_cast<double>(openUs) / 1e6;
      break;
    }
  }
  return f;
}

Cost SilentPortAmongOthers() { return SilentPortAmongOthersMeasured().port; }

Cost OpenToFirstByteAmongOthers() {
  return {SilentPortAmongOthersMeasured().openToFirstByteSeconds, 0};
}

// An update with 2,000 other processes running, against velkor-sim: how
// much longer than its 200 ms pause the time from the end of the sync
// character to the start of the program request is, with the search for
// holders inside that pause.
Cost SyncToProgramRequestAmongOthers() {
  Crowd crowd(kCrowd);
  testing::TempDir dir;
  testing::SimProcess sim(VELKOR_SIM_EXE, {"--code", "2", "--quiet"},
                          testing::CurrentEnvironment());
  const std::string image = (dir.Path() / "code2.vkr").string();
  if (sim.PtyPath().empty() ||
      testing::RunProgram({VELKOR_SIM_EXE, "make-image", "--code", "2", "--out", image},
                          testing::CurrentEnvironment())
              .status != 0) {
    std::abort();
  }
  Loader loader;
  Stamps stamps;
  loader.update.SetObserver(&stamps);
  loader.surface.autoDetect = false;
  loader.surface.portText = sim.PtyPath();
  loader.surface.fileName = image;
  loader.update.btPGMLoadClick();
  double syncEnd = 0;
  for (const Event& e : stamps.events) {
    const auto* w = std::get_if<events::BytesWritten>(&e.data);
    if (w == nullptr) continue;
    if (w->bytes == proto::kSync) syncEnd = static_cast<double>(e.timeUs) / 1e6;
    if (w->bytes == proto::ProgramRequest(1)) {
      return {WriteStartSeconds(e) - syncEnd - proto::kSyncPause.ms / 1e3, 0};
    }
  }
  std::abort();
}

// The idles alone, for five seconds: what this machine charges for waking
// once a millisecond, the floor under the reply wait's CPU time.
Cost IdleFloor() {
  Pty pty;
  TCOMPort port;
  port.SelectPort(PortId{0, pty.SlavePath()});
  if (!port.Open()) std::abort();
  const Cost cost = Measure([&] {
    const std::int64_t end = os::MonotonicMicros() + 5000000;
    while (os::MonotonicMicros() < end) os::WaitForInput(port.FHandle, 0, 1, 1);
  });
  port.Close();
  return cost;
}

const Case kCases[] = {
    {"unanswered 5.0 s wait, command line", [] { return UnansweredWait(kWindowlessIdleLimitMs); },
     "5.0 s wall, at most 0.02 s CPU",
     [](const Cost& c) {
       return c.wallSeconds >= 5.0 && c.wallSeconds < 5.01 && c.cpuSeconds <= 0.02;
     }},
    {"unanswered 5.0 s wait, window", [] { return UnansweredWait(1); },
     "5.0 s wall, well under a core",
     [](const Cost& c) {
       return c.wallSeconds >= 5.0 && c.wallSeconds < 5.1 && c.cpuSeconds < 0.5;
     }},
    // 2.58 s of pauses and time-outs, and 23 ms of characters on the wire.
    {"discovery on a silent port", SilentPortDiscovery, "2.60 s wall, within 1 %",
     [](const Cost& c) { return c.wallSeconds >= 2.58 && c.wallSeconds <= 2.60 * 1.01; }},
    {"silent port's own time, 2,000 others", SilentPortAmongOthers, "2.60 s wall, within 1 %",
     [](const Cost& c) { return c.wallSeconds >= 2.58 && c.wallSeconds <= 2.60 * 1.01; }},
    {"open to first byte, 2,000 others", OpenToFirstByteAmongOthers, "at most 1 ms",
     [](const Cost& c) { return c.wallSeconds <= 0.001; }},
    {"sync to program request past 200 ms, 2,000 others", SyncToProgramRequestAmongOthers,
     "0 to 1 ms", [](const Cost& c) { return c.wallSeconds >= 0 && c.wallSeconds <= 0.001; }},
    {"open and close, 2,000 others", OpenAmongOthers, "at most 1 ms wall (median)",
     [](const Cost& c) { return c.wallSeconds <= 0.001; }},
    {"reference: holder search, 2,000 others", HolderSearchAmongOthers,
     "none, paid before the first byte and inside a pause", nullptr},
    {"scan of COM1..COM255, no device", EmptyScan, "a fraction of a second",
     [](const Cost& c) { return c.wallSeconds < 0.5; }},
    {"reference: 5.0 s of 1 ms idles", IdleFloor, "none, the floor of the reply wait", nullptr},
};

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  // Even a scan that escaped its own link folder would meet only links.
  velkor::testing::LinkedPorts isolated;
  return velkor::bench::RunCases(argc, argv, velkor::kCases);
}
