// What every benchmark here measures of a case (wall and CPU time of one
// run) and how it reports: Google Benchmark's report, or with --oneshot one
// measured run of each case against its target.
#pragma once

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <span>

#include "Load.hpp"
#include "velkor/platform.hpp"

namespace velkor::bench {

struct Cost {
  double wallSeconds = 0;
  double cpuSeconds = 0;
};

inline double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(ru.ru_utime) + seconds(ru.ru_stime);
}

inline Cost Measure(const std::function<void()>& run) {
  const double cpu = CpuSeconds();
  const std::int64_t start = os::MonotonicMicros();
  run();
  return {static_cast<double>(os::MonotonicMicros() - start) / 1e6, CpuSeconds() - cpu};
}

struct Case {
  const char* name;
  Cost (*run)();
  const char* target;
  bool (*met)(const Cost&);  // nullptr: a reference without a target
};

inline void Run(benchmark::State& state, const Case& c) {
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

inline int OneShot(std::span<const Case> cases) {
  PrintLoad("before");
  bool allMet = true;
  for (const Case& c : cases) {
    const Cost cost = c.run();
    const char* verdict = "";
    if (c.met != nullptr) {
      const bool met = c.met(cost);
      allMet = allMet && met;
      verdict = met ? "ok" : "MISSED";
    }
    // Milliseconds where seconds would round a figure away.
    const bool small = cost.wallSeconds < 0.1;
    const double scale = small ? 1e3 : 1;
    const char* unit = small ? "ms" : "s";
    std::printf("%-40s wall %.3f %s  cpu %.3f %s  (target: %s) %s\n", c.name,
                cost.wallSeconds * scale, unit, cost.cpuSeconds * scale, unit, c.target, verdict);
  }
  PrintLoad("after");
  return allMet ? 0 : 1;
}

inline int RunCases(int argc, char** argv, std::span<const Case> cases) {
  if (argc > 1 && std::strcmp(argv[1], "--oneshot") == 0) return OneShot(cases);
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.name, [&c](benchmark::State& s) { Run(s, c); })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

}  // namespace velkor::bench
