// A line of stations forwarding to one PostgreSQL 15 server of our own
// (fsync on), through the real forwarder and schema:
// - line: 100 stand-in stations, each a Forwarder over 1,000 made-up units
//   pending at once; every unit stored once (each station's first batch is
//   sent twice, as after a mark that failed), the rate the server takes
//   them, the server's connections (sampled every 20 ms), at most one per
//   station;
// - drain: a station's records file with 10,000 pending units and the
//   server away for 10 s; how long after the server is back the file has
//   none pending.
// Not a test: `velkor_line_bench [line|drain] [--stations N] [--units N]`
// prints the figures against their targets and the machine's load, and
// exits 1 when one is missed.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Load.hpp"
#include "PgServer.hpp"
#include "Records.hpp"
#include "RecordsFile.hpp"
#include "velkor/line/Forwarder.hpp"
#include "velkor/line/LocalRecords.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using bench::PrintLoad;
using Clock = std::chrono::steady_clock;
using testing::PgServer;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A station's made-up units, all pending from the start. Its first batch is
// marked only at the second try, so that it goes to the server twice.
class MadeUpUnits : public line::UnsentSource {
 public:
  MadeUpUnits(const std::string& station, int units) {
    for (int i = 0; i < units; ++i) {
      line::LineRow row;
      row.id = production::NewUuid();
      row.host = station;
      row.started = "2026-12-31T08:00:00.000Z";
      row.port = "COM" + std::to_string(i % 64 + 1);
      row.devicePath = "/dev/ttyUSB" + std::to_string(i % 64);
      row.controllerCode = 2;
      row.family = 2;
      row.mcuCount = 1;
      row.filePath = "/srv/firmware/code2-v2.17.vkr";
      row.fileSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
      row.outcome = "updated";
      row.durationS = 11.2;
      pending_.push_back(std::move(row));
    }
  }

  std::vector<line::LineRow> FetchUnsent(std::size_t limit) override {
    const std::lock_guard lock(mutex_);
    const std::size_t n = std::min(limit, pending_.size());
    return {pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n)};
  }
  void MarkSent(const std::vector<std::string>& ids) override {
    const std::lock_guard lock(mutex_);
    if (!failedOnce_) {
      failedOnce_ = true;
      throw std::runtime_error("the mark failed");
    }
    for (const auto& id : ids) {
      if (!pending_.empty() && pending_.front().id == id) pending_.pop_front();
    }
  }
  std::size_t Pending() const {
    const std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<line::LineRow> pending_;
  bool failedOnce_ = false;
};

std::string Uri(const PgServer& server, const std::string& database) {
  return "postgresql://station:" + std::string(PgServer::kStationPassword) + "@/" + database +
         "?host=" + server.Dir().string();
}

// The most connections of the stations' role the server had at once.
class ConnectionSampler {
 public:
  ConnectionSampler(const PgServer& server, const std::string& database)
      : thread_([this, &server, database] {
          while (!stop_) {
            try {
              const int now = std::stoi(server.Sql(
                  database, "SELECT count(*) FROM pg_stat_activity WHERE usename = 'station'"));
              peak_ = std::max(peak_.load(), now);
            } catch (const std::exception&) {
              // The server is away just now.
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
        }) {}
  ~ConnectionSampler() { Get(); }
  int Get() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread thread_;
};

testing::PgServerOptions ServerOptions() {
  testing::PgServerOptions options;
  // fsync on, as a line's server runs; room for every station and ours.
  options.settings = {"fsync = on", "max_connections = 250", "shared_buffers = 128MB"};
  return options;
}

bool BenchLine(int stations, int units) {
  PrintLoad("before");
  PgServer server(ServerOptions());
  const std::string database = server.NewDatabase();
  const std::string uri = Uri(server, database);
  // The schema first, as the first station on a new database makes it.
  line::LineStore{uri};
  std::vector<std::unique_ptr<MadeUpUnits>> sources;
  for (int s = 0; s < stations; ++s) {
    sources.push_back(std::make_unique<MadeUpUnits>("station-" + std::to_string(s), units));
  }
  ConnectionSampler connections(server, database);
  const auto start = Clock::now();
  std::vector<std::unique_ptr<line::Forwarder>> forwarders;
  for (auto& source : sources)
    forwarders.push_back(std::make_unique<line::Forwarder>(*source, uri));
  const auto limit = start + std::chrono::minutes(10);
  while (Clock::now() < limit) {
    std::size_t pending = 0;
    for (const auto& source : sources) pending += source->Pending();
    if (pending == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const double took = Seconds(Clock::now() - start);
  forwarders.clear();
  const int peak = connections.Get();
  const long total = static_cast<long>(stations) * units;
  const long stored = std::stol(server.Sql(database, "SELECT count(*) FROM updates"));
  const long distinct = std::stol(server.Sql(database, "SELECT count(DISTINCT id) FROM updates"));
  std::printf("%d stations, %ld units: %ld rows stored (%ld ids), each once: %s\n", stations, total,
              stored, distinct, stored == total && distinct == total ? "met" : "MISSED");
  std::printf("the server took them in %.2f s: %.0f units a second\n", took,
              static_cast<double>(stored) / took);
  std::printf("the stations' connections at once: at most %d (target at most %d): %s\n", peak,
              stations, peak <= stations ? "met" : "MISSED");
  PrintLoad("after");
  return stored == total && distinct == total && peak <= stations;
}

bool BenchDrain(int units) {
  PrintLoad("before");
  PgServer server(ServerOptions());
  const std::string database = server.NewDatabase();
  const std::string uri = Uri(server, database);
  line::LineStore{uri};
  testing::TempDir dir;
  const fs::path file = dir.Path() / "records.db";
  production::RecordStore(file, production::RecordStore::Access::Write);
  bench::Fill(file, units, true, false);
  const auto pending = [&file] {
    production::RecordFilter unsent;
    unsent.unsentOnly = true;
    return production::RecordStore(file, production::RecordStore::Access::Read)
        .Query(unsent)
        .size();
  };
  server.Stop();
  line::LocalUnsent source(file, "bench-station");
  line::Forwarder forwarder(source, uri);
  std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto back = Clock::now();
  server.Start();
  const auto started = Clock::now();
  double first = -1;
  std::size_t left = units;
  while (Clock::now() < back + std::chrono::minutes(5)) {
    try {
      left = pending();
    } catch (const production::RecordsError&) {
      // The forwarder holds the file just now.
    }
    if (first < 0 && left < static_cast<std::size_t>(units)) first = Seconds(Clock::now() - back);
    if (left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const double drained = Seconds(Clock::now() - back);
  forwarder.Stop();
  const long stored = std::stol(server.Sql(database, "SELECT count(*) FROM updates"));
  std::printf(
      "a backlog of %d units after a 10 s outage: the server up again in %.2f s, the first"
      " marked sent %.2f s and all %.2f s after it was started (%.0f units a second once it"
      " sent); %ld stored, %zu left pending\n",
      units, Seconds(started - back), first, drained,
      static_cast<double>(units) / (drained - first), stored, left);
  PrintLoad("after");
  return left == 0 && stored == units;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  using namespace velkor;
  std::string what = "all";
  int stations = 100;
  int units = 1000;
  int backlog = 10000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--stations" && i + 1 < argc) {
      stations = std::stoi(argv[++i]);
    } else if (arg == "--units" && i + 1 < argc) {
      units = std::stoi(argv[++i]);
    } else if (arg == "--backlog" && i + 1 < argc) {
      backlog = std::stoi(argv[++i]);
    } else if (arg == "line" || arg == "drain") {
      what = arg;
    } else {
      std::fprintf(stderr,
                   "usage: velkor_line_bench [line|drain] [--stations N] [--units N]"
                   " [--backlog N]\n");
      return 2;
    }
  }
  bool ok = true;
  try {
    if (what == "all" || what == "line") ok = BenchLine(stations, units) && ok;
    if (what == "all" || what == "drain") ok = BenchDrain(backlog) && ok;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor_line_bench: %s\n", e.what());
    return 1;
  }
  return ok ? 0 : 1;
}
