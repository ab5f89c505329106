// How long the loader's waits take on a real line, and what they cost: a
// reply wait that gets nothing, discovery on a port that never answers, and
// an auto-detect scan with no port at all. COM numbers resolve only through
// links in temporary folders, so no real device is ever opened.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "RecordingSurface.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Pty.hpp"

namespace velkor {
namespace {

using testing::LinkedPorts;
using testing::Pty;

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

Cost Measure(const std::function<void()>& run) {
  const double cpu = CpuSeconds();
  const std::int64_t start = os::MonotonicMicros();
  run();
  return {static_cast<double>(os::MonotonicMicros() - start) / 1e6, CpuSeconds() - cpu};
}

// The loader with a window that does nothing, on its own port object.
struct Loader {
  testing::RecordingSurface surface;
  TCOMPort port;
  TDeviceProfile profile;
  TfUpdate update{surface, port, profile};
};

// A five-second reply wait on an open port that nothing answers, idling as a
// front end with window events (1 ms) or without them (the command line).
Cost UnansweredWait(std::uint32_t idleLimitMs) {
  Pty pty;
  Loader loader;
  loader.surface.idleLimitMs = idleLimitMs;
  loader.port.SelectPort(pty.SlaveId());
  loader.port.BaudRate = 9600;
  if (!loader.port.Open()) std::abort();
  const Cost cost = Measure([&] { loader.update.WaitResponse(8, 5.0f); });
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

// The idles alone, for five seconds: what this machine charges for waking
// once a millisecond, the floor under the reply wait's CPU time.
Cost IdleFloor() {
  Pty pty;
  TCOMPort port;
  port.SelectPort(pty.SlaveId());
  if (!port.Open()) std::abort();
  const Cost cost = Measure([&] {
    const std::int64_t end = os::MonotonicMicros() + 5000000;
    while (os::MonotonicMicros() < end) os::WaitForInput(port.FHandle, 0, 1, 1);
  });
  port.Close();
  return cost;
}

struct Case {
  const char* name;
  Cost (*run)();
  const char* target;
  bool (*met)(const Cost&);
};

const Case kCases[] = {
    {"unanswered 5.0 s wait, command line", [] { return UnansweredWait(kWindowlessIdleLimitMs); },
     "5.0 s wall, under 0.1 s CPU",
     [](const Cost& c) {
       return c.wallSeconds >= 5.0 && c.wallSeconds < 5.1 && c.cpuSeconds < 0.1;
     }},
    {"unanswered 5.0 s wait, window", [] { return UnansweredWait(1); },
     "5.0 s wall, well under a core",
     [](const Cost& c) {
       return c.wallSeconds >= 5.0 && c.wallSeconds < 5.1 && c.cpuSeconds < 0.5;
     }},
    {"discovery on a silent port", SilentPortDiscovery, "2.58 s wall",
     [](const Cost& c) { return c.wallSeconds >= 2.58 && c.wallSeconds < 2.7; }},
    {"scan of COM1..COM255, no device", EmptyScan, "a fraction of a second",
     [](const Cost& c) { return c.wallSeconds < 0.5; }},
    {"reference: 5.0 s of 1 ms idles", IdleFloor, "none, the floor of the reply wait", nullptr},
};

void Run(benchmark::State& state, const Case& c) {
  Cost total;
  for (auto _ : state) {
    const Cost cost = c.run();
    state.SetIterationTime(cost.wallSeconds);
    total.wallSeconds += cost.wallSeconds;
    total.cpuSeconds += cost.cpuSeconds;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["wall_s"] = total.wallSeconds / n;
  state.counters["cpu_s"] = total.cpuSeconds / n;
}

int OneShot() {
  bool allMet = true;
  for (const Case& c : kCases) {
    const Cost cost = c.run();
    const char* verdict = "";
    if (c.met != nullptr) {
      const bool met = c.met(cost);
      allMet = allMet && met;
      verdict = met ? "ok" : "MISSED";
    }
    std::printf("%-34s wall %.3f s  cpu %.3f s  (target: %s) %s\n", c.name, cost.wallSeconds,
                cost.cpuSeconds, c.target, verdict);
  }
  return allMet ? 0 : 1;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  // Even a scan that escaped its own link folder would meet only links.
  velkor::testing::LinkedPorts isolated;
  if (argc > 1 && std::strcmp(argv[1], "--oneshot") == 0) return velkor::OneShot();
  for (const velkor::Case& c : velkor::kCases) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { velkor::Run(s, c); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
