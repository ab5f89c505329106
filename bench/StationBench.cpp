// A station of many ports, velkor-loader station against one velkor-sim per
// pseudo-terminal:
// - ports: one unit on each of 1, 16 and 64 ports; the whole run beside one
//   unit's time, the CPU of the station and its workers per unit, their
//   memory and their open descriptors (sampled every 20 ms);
// - loop: --loop on 64 ports where no controller answers (pseudo-terminals
//   of ours that stay silent), the CPU its probes cost over 30 s.
// Not a test: `velkor_station_bench [ports|loop] [--ports N,...]
// [--no-records]` prints the figures against their targets and the
// machine's load, and exits 1 when one is missed. Measure at low load.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Load.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using bench::PrintLoad;
using Clock = std::chrono::steady_clock;
using testing::IsolatedEnvironment;
using testing::Process;
using testing::Pty;
using testing::SimProcess;
using testing::TempDir;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double ChildrenCpu() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  const auto s = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

// What /proc shows of one process: open descriptors, resident kB, and the
// CPU of it and of the children it has reaped.
struct ProcView {
  int fds = 0;
  long rssKb = 0;
  double cpu = 0;
};

ProcView Look(pid_t pid) {
  ProcView view;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (DIR* d = opendir((dir + "/fd").c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++view.fds;
    }
    closedir(d);
  }
  std::ifstream status(dir + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) view.rssKb = std::stol(line.substr(6));
  }
  std::ifstream stat(dir + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> f(std::istream_iterator<std::string>(fields), {});
    // utime, stime, cutime, cstime: fields 14 to 17, from field 3 here.
    if (f.size() > 14) {
      const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
      for (int i = 11; i <= 14; ++i) view.cpu += std::stod(f[i]) / tick;
    }
  }
  return view;
}

std::string CommandLine(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<pid_t> Children(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  return pids;
}

// The largest figures seen of a station and its workers while it runs.
struct Peak {
  int stationFds = 0;
  int workerFds = 0;
  int workers = 0;
  long stationRssKb = 0;
  long workerRssKb = 0;
  long allRssKb = 0;
};

class Sampler {
 public:
  explicit Sampler(pid_t station) : thread_([this, station] { Run(station); }) {}
  ~Sampler() { Get(); }
  Peak Get() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  void Run(pid_t station) {
    while (!stop_) {
      const ProcView s = Look(station);
      peak_.stationFds = std::max(peak_.stationFds, s.fds);
      peak_.stationRssKb = std::max(peak_.stationRssKb, s.rssKb);
      long all = s.rssKb;
      const auto workers = Children(station);
      peak_.workers = std::max(peak_.workers, static_cast<int>(workers.size()));
      const std::string stationArgs = CommandLine(station);
      for (const pid_t w : workers) {
        // Between its fork and its exec a worker is a copy of the station.
        if (CommandLine(w) == stationArgs) continue;
        const ProcView v = Look(w);
        peak_.workerFds = std::max(peak_.workerFds, v.fds);
        peak_.workerRssKb = std::max(peak_.workerRssKb, v.rssKb);
        all += v.rssKb;
      }
      peak_.allRssKb = std::max(peak_.allRssKb, all);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  std::atomic<bool> stop_{false};
  Peak peak_;
  std::thread thread_;
};

struct Paths {
  std::string loader = VELKOR_LOADER_EXE;
  std::string sim = VELKOR_SIM_EXE;
  // --no-records: the station keeps none, to tell the records' share.
  bool records = true;
};

std::vector<std::string> StationArgs(const Paths& paths, const std::string& image, int ports,
                                     const fs::path& records, bool loop) {
  std::vector<std::string> argv{paths.loader, "station", image, "--json"};
  if (paths.records) {
    argv.insert(argv.end(), {"--records", records.string(), "--records-server", ""});
  } else {
    argv.push_back("--no-records");
  }
  for (int n = 1; n <= ports; ++n) argv.insert(argv.end(), {"--port", "COM" + std::to_string(n)});
  if (loop) argv.push_back("--loop");
  return argv;
}

// Seconds of the day of a result's "started", "2026-12-21T03:04:05.123Z".
double DaySeconds(const std::string& iso) {
  int h = 0, m = 0;
  double sec = 0;
  if (std::sscanf(iso.c_str(), "%*d-%*d-%*dT%d:%d:%lfZ", &h, &m, &sec) != 3) return 0;
  return h * 3600 + m * 60 + sec;
}

double DaySecondsNow() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::fmod(std::chrono::duration<double>(now).count(), 86400.0);
}

struct PortsRun {
  int ports = 0;
  // From the station's start: the first and the last unit's start, the
  // last unit's end.
  double firstStart = 1e9;
  double lastStart = 0;
  double lastEnd = 0;
  double wall = 0;
  double cpu = 0;
  double longestUnit = 0;
  int updated = 0;
  Peak peak;
};

// Reading /proc that often costs the processes read CPU of their own: the
// descriptors and memory come from a run of their own.
PortsRun RunPorts(const Paths& paths, int ports, bool sample) {
  TempDir dir;
  const auto env = IsolatedEnvironment(dir.Path() / "config");
  const std::string image = dir.Path("code2.vkr");
  Process(std::vector<std::string>{paths.sim, "make-image", "--code", "2", "--out", image}, env)
      .Wait(std::chrono::seconds(10));
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (int n = 1; n <= ports; ++n) {
    sims.push_back(std::make_unique<SimProcess>(
        paths.sim, std::vector<std::string>{"--code", "2", "--link", std::to_string(n), "--quiet"},
        env));
    if (sims.back()->PtyPath().empty()) throw std::runtime_error("velkor-sim did not start");
  }
  PortsRun run;
  run.ports = ports;
  const double cpuBefore = ChildrenCpu();
  const auto start = Clock::now();
  const double day0 = DaySecondsNow();
  Process station(StationArgs(paths, image, ports, dir.Path() / "records.db", false), env,
                  dir.Path() / "station.err");
  std::optional<Sampler> sampler;
  if (sample) sampler.emplace(station.Pid());
  while (auto line = station.ReadLine(std::chrono::seconds(120))) {
    const auto object = nlohmann::json::parse(*line, nullptr, false);
    if (!object.is_object() || object.value("type", "") != "result" ||
        !object.contains("station_port")) {
      continue;
    }
    const double duration = object.value("duration_s", 0.0);
    const double started = DaySeconds(object.value("started", "")) - day0;
    run.longestUnit = std::max(run.longestUnit, duration);
    run.firstStart = std::min(run.firstStart, started);
    run.lastStart = std::max(run.lastStart, started);
    run.lastEnd = std::max(run.lastEnd, started + duration);
    if (object.value("outcome", "") == "updated") ++run.updated;
  }
  const int status = station.Wait(std::chrono::seconds(30));
  run.wall = Seconds(Clock::now() - start);
  run.cpu = ChildrenCpu() - cpuBefore;
  if (sampler) run.peak = sampler->Get();
  if (status != 0) {
    std::ifstream err(dir.Path() / "station.err");
    std::printf("station exited %d: %s\n", status,
                std::string((std::istreambuf_iterator<char>(err)), {}).c_str());
  }
  return run;
}

bool BenchPorts(const Paths& paths, const std::vector<int>& counts) {
  PrintLoad("before");
  bool ok = true;
  double oneUnit = 0;
  for (const int ports : counts) {
    PortsRun r = RunPorts(paths, ports, false);
    r.peak = RunPorts(paths, ports, true).peak;
    if (ports == 1) oneUnit = r.wall;
    std::printf(
        "%2d ports: %d of %d updated, whole run %.2f s, longest unit %.2f s, units started"
        " %.2f-%.2f s and all ended %.2f s after the station's start, CPU %.1f ms per unit"
        " (station and workers); peak: station %d fds %ld kB, worker %d fds %ld kB, %d workers,"
        " all %ld kB\n",
        ports, r.updated, ports, r.wall, r.longestUnit, r.firstStart, r.lastStart, r.lastEnd,
        r.cpu * 1000 / ports, r.peak.stationFds, r.peak.stationRssKb, r.peak.workerFds,
        r.peak.workerRssKb, r.peak.workers, r.peak.allRssKb);
    if (r.updated != ports) ok = false;
    if (oneUnit > 0 && ports > 1) {
      const double ratio = r.wall / oneUnit;
      std::printf("%2d ports: whole run %.3f of one unit's run (target at most 1.03): %s\n", ports,
                  ratio, ratio <= 1.03 ? "met" : "MISSED");
      ok = ok && ratio <= 1.03;
    }
    std::fflush(stdout);
  }
  PrintLoad("after");
  return ok;
}

// Reads whatever the loader writes to the silent ports, so that no
// terminal's buffer fills up in a long run.
class Drainer {
 public:
  explicit Drainer(const std::vector<std::unique_ptr<Pty>>& ptys)
      : thread_([this, &ptys] {
          std::vector<pollfd> fds;
          for (const auto& p : ptys) fds.push_back({p->Master(), POLLIN, 0});
          char buffer[4096];
          while (!stop_) {
            if (poll(fds.data(), fds.size(), 100) <= 0) continue;
            for (const auto& f : fds) {
              if (f.revents & POLLIN) {
                [[maybe_unused]] const ssize_t n = read(f.fd, buffer, sizeof buffer);
              }
            }
          }
        }) {}
  ~Drainer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool BenchLoop(const Paths& paths, int ports) {
  PrintLoad("before");
  TempDir dir;
  const fs::path config = dir.Path() / "config";
  const auto env = IsolatedEnvironment(config);
  fs::create_directories(config / "velkor-loader" / "ports");
  std::vector<std::unique_ptr<Pty>> ptys;
  for (int n = 1; n <= ports; ++n) {
    ptys.push_back(std::make_unique<Pty>());
    fs::create_symlink(ptys.back()->SlavePath(),
                       config / "velkor-loader" / "ports" / ("com" + std::to_string(n)));
  }
  Drainer drainer(ptys);
  const std::string image = dir.Path("code2.vkr");
  Process(std::vector<std::string>{paths.sim, "make-image", "--code", "2", "--out", image}, env)
      .Wait(std::chrono::seconds(10));
  Process station(StationArgs(paths, image, ports, dir.Path() / "records.db", true), env,
                  dir.Path() / "station.err");
  // The first probes all start at once; the figure is of the steady state,
  // measured without the sampler's cost.
  Sampler sampler(station.Pid());
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const Peak peak = sampler.Get();
  const double cpu0 = Look(station.Pid()).cpu;
  const auto t0 = Clock::now();
  // The probes started meanwhile: each lasts 2.6 s, so a look at the
  // station's children every 200 ms sees every one.
  std::set<pid_t> probes;
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    for (const pid_t p : Children(station.Pid())) probes.insert(p);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  const double cpu1 = Look(station.Pid()).cpu;
  const double wall = Seconds(Clock::now() - t0);
  kill(station.Pid(), SIGINT);
  const int status = station.Wait(std::chrono::seconds(20));
  // The reaped workers' CPU is counted in clock ticks: at 100 a second, a
  // figure within 1 % over 30 s.
  const double share = (cpu1 - cpu0) / wall;
  const double perProbe = probes.empty() ? 0 : (cpu1 - cpu0) / static_cast<double>(probes.size());
  std::printf(
      "--loop, %d silent ports: %.2f %% of one core over %.0f s (station and its probes; target"
      " at most 2 %%): %s; %zu probes, %.1f ms of CPU each, each port probed every %.0f s;"
      " peak %d workers, station %d fds %ld kB, all %ld kB; exit %d\n",
      ports, share * 100, wall, share <= 0.02 ? "met" : "MISSED", probes.size(), perProbe * 1000,
      probes.empty() ? 0.0 : wall * ports / static_cast<double>(probes.size()), peak.workers,
      peak.stationFds, peak.stationRssKb, peak.allRssKb, status);
  PrintLoad("after");
  return share <= 0.02;
}

std::vector<int> ParseCounts(const std::string& text) {
  std::vector<int> counts;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) counts.push_back(std::stoi(item));
  return counts;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  using namespace velkor;
  std::string what = "all";
  std::vector<int> counts{1, 16, 64};
  Paths paths;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--no-records") {
      paths.records = false;
    } else if (arg == "--ports" && i + 1 < argc) {
      counts = ParseCounts(argv[++i]);
    } else if (arg == "ports" || arg == "loop") {
      what = arg;
    } else {
      std::fprintf(stderr,
                   "usage: velkor_station_bench [ports|loop] [--ports N,...] [--no-records]\n");
      return 2;
    }
  }
  bool ok = true;
  try {
    if (what == "all" || what == "ports") ok = BenchPorts(paths, counts) && ok;
    if (what == "all" || what == "loop") ok = BenchLoop(paths, counts.back()) && ok;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor_station_bench: %s\n", e.what());
    return 1;
  }
  return ok ? 0 : 1;
}
