// A million records, in a station's file and on the line's server:
// - local: a file of 1,000,000 rows over a year; its size per row, a
//   station's start on it (velkor-loader station with one port whose device
//   is gone, beside the same on a new file), `records --since` of the last
//   day, and the migration of a file of the previous schema version (the
//   first writer's open);
// - server: 1,000,000 rows of 100 stations on a PostgreSQL 15 server of our
//   own, and `records --server` of the last day, of one station's last day
//   and of the whole table.
// Not a test: `velkor_records_bench [local|server] [--rows N]` prints each
// figure against its target and the machine's load, and exits 1 when one is
// missed.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Load.hpp"
#include "PgServer.hpp"
#include "Records.hpp"
#include "RecordsFile.hpp"
#include "Spawn.hpp"
#include "velkor/line/LineStore.hpp"
#include "velkor/line/LocalRecords.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using bench::Fill;
using bench::kDays;
using bench::kFirstDay;
using bench::kLastDay;
using bench::PrintLoad;
using bench::RunTimed;
using bench::Timed;
using Clock = std::chrono::steady_clock;
using production::RecordStore;
using testing::PgServer;
using testing::TempDir;

const std::string kLoader = VELKOR_LOADER_EXE;
const std::string kSim = VELKOR_SIM_EXE;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double TimeOf(const std::function<void()>& f) {
  const auto start = Clock::now();
  f();
  return Seconds(Clock::now() - start);
}

bool Against(const char* what, double seconds, double target) {
  const bool met = seconds <= target;
  std::printf("%s: %.3f s (target at most %.1f s): %s\n", what, seconds, target,
              met ? "met" : "MISSED");
  std::fflush(stdout);
  return met;
}

struct Environment {
  TempDir dir;
  std::vector<std::string> env;
  std::string image;

  Environment() {
    const fs::path config = dir.Path() / "config";
    fs::create_directories(config / "velkor-loader" / "ports");
    fs::create_directories(config / "locks");
    // COM1 names a device that is gone, so a station's one unit ends at once.
    fs::create_symlink(dir.Path() / "gone", config / "velkor-loader" / "ports" / "com1");
    env = {"XDG_CONFIG_HOME=" + config.string(), "VELKOR_PORT_MAP=links",
           "VELKOR_LOCK_DIR=" + (config / "locks").string()};
    image = dir.Path("code2.vkr");
    RunTimed({kSim, "make-image", "--code", "2", "--out", image});
  }

  // The whole run of a station on COM1 with `records`.
  Timed Station(const fs::path& records) const {
    return RunTimed({kLoader, "station", image, "--port", "COM1", "--json", "--records",
                     records.string(), "--records-server", ""},
                    env);
  }
};

bool BenchLocal(long rows) {
  PrintLoad("before");
  Environment e;
  bool ok = true;
  const fs::path file = e.dir.Path() / "records.db";
  // The current schema, as a station creates it.
  RecordStore(file, RecordStore::Access::Write);
  const double filled = TimeOf([&] { Fill(file, rows, true, true); });
  const auto size = fs::file_size(file);
  std::printf("%ld rows written in %.1f s; the file: %.1f MB, %.0f bytes per row\n", rows, filled,
              static_cast<double>(size) / 1e6,
              static_cast<double>(size) / static_cast<double>(rows));

  // A station's start on it: its own open, the first worker's, the first
  // look for unsent rows; beside the same on a new file.
  const Timed fresh = e.Station(e.dir.Path() / "fresh.db");
  const Timed full = e.Station(file);
  std::printf(
      "a station with one unit whose port is gone: %.3f s on a new file, %.3f s on %ld"
      " rows (exit %d)\n",
      fresh.wall, full.wall, rows, full.status);
  ok =
      Against("station start on the full file, beyond a new file's", full.wall - fresh.wall, 0.5) &&
      ok;
  const double open = TimeOf([&] { RecordStore(file, RecordStore::Access::Write); });
  double fetch = 0;
  {
    line::LocalUnsent unsent(file, "bench-station");
    fetch = TimeOf([&] { unsent.FetchUnsent(100); });
  }
  std::printf("in-process: open for writing %.4f s, the forwarder's first look %.4f s\n", open,
              fetch);

  for (const char* form : {"--csv", "--json", ""}) {
    std::vector<std::string> argv{kLoader,       "records", "--records",
                                  file.string(), "--since", kLastDay};
    if (*form != '\0') argv.push_back(form);
    const Timed t = RunTimed(argv, e.env);
    const std::string what = std::string("records --since ") + kLastDay + " " +
                             (*form != '\0' ? form : "(table)") + " of " + std::to_string(rows) +
                             " rows";
    ok = Against(what.c_str(), t.wall, 0.5) && t.status == 0 && ok;
  }

  const fs::path old = e.dir.Path() / "previous.db";
  Fill(old, rows, false, true);
  const double migrated = TimeOf([&] { RecordStore(old, RecordStore::Access::Write); });
  ok = Against(("migration of " + std::to_string(rows) + " rows from schema version " +
                std::to_string(production::kRecordsSchemaVersion - 1))
                   .c_str(),
               migrated, 10) &&
       ok;
  PrintLoad("after");
  return ok;
}

bool BenchServer(long rows) {
  PrintLoad("before");
  testing::PgServerOptions options;
  options.settings = {"shared_buffers = 128MB", "fsync = on"};
  PgServer server(options);
  const std::string database = server.NewDatabase();
  const std::string uri = "postgresql://station:" + std::string(PgServer::kStationPassword) + "@/" +
                          database + "?host=" + server.Dir().string();
  // The schema as a station creates it, then the rows by position, so that
  // columns added after these keep their defaults.
  line::LineStore{uri};
  const double filled = TimeOf([&] {
    server.Sql(database,
               "INSERT INTO updates SELECT gen_random_uuid(), 'station-' || (i % 100),"
               " timestamptz '" +
                   std::string(kFirstDay) + " 00:00Z' + (i * interval '" +
                   std::to_string(kDays * 86400.0 / static_cast<double>(rows)) +
                   " seconds'), 'COM' || (i % 64 + 1), '/dev/ttyUSB' || (i % 64),"
                   " 'A5' || (100000 + i % 64), 2, 2, 1, NULL, '/srv/firmware/code2-v2.17.vkr',"
                   " '9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08',"
                   " CASE WHEN i % 50 = 0 THEN 'transfer_failed_checksum' ELSE 'updated' END,"
                   " 11.2 FROM generate_series(0, " +
                   std::to_string(rows - 1) + ") AS i");
    server.Sql(database, "ANALYZE updates");
  });
  std::printf(
      "%ld server rows written in %.1f s; the table and its indexes: %s\n", rows, filled,
      server.Sql(database, "SELECT pg_size_pretty(pg_total_relation_size('updates'))").c_str());
  bool ok = true;
  const auto timed = [&](const std::string& what, std::vector<std::string> extra, double target) {
    std::vector<std::string> argv{kLoader, "records", "--server", uri, "--csv"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const Timed t = RunTimed(argv);
    const bool met = Against(what.c_str(), t.wall, target) && t.status == 0;
    std::printf("  (exit %d, peak memory %ld kB)\n", t.status, t.maxRssKb);
    return met;
  };
  ok = timed(std::string("records --server --since ") + kLastDay, {"--since", kLastDay}, 1) && ok;
  ok = timed(std::string("records --server --station station-7 --since ") + kLastDay,
             {"--station", "station-7", "--since", kLastDay}, 1) &&
       ok;
  ok = timed("records --server, all " + std::to_string(rows) + " rows", {}, 1) && ok;
  PrintLoad("after");
  return ok;
}

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  using namespace velkor;
  std::string what = "all";
  long rows = 1000000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows" && i + 1 < argc) {
      rows = std::stol(argv[++i]);
    } else if (arg == "local" || arg == "server") {
      what = arg;
    } else {
      std::fprintf(stderr, "usage: velkor_records_bench [local|server] [--rows N]\n");
      return 2;
    }
  }
  bool ok = true;
  try {
    if (what == "all" || what == "local") ok = BenchLocal(rows) && ok;
    if (what == "all" || what == "server") ok = BenchServer(rows) && ok;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor_records_bench: %s\n", e.what());
    return 1;
  }
  return ok ? 0 : 1;
}
