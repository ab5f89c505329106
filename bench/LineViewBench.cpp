// The line's page and searches over a grown line: 1,000,000 units of 50
// stations in the last 30 days, made on a PostgreSQL 15 server of its own
// with one INSERT ... SELECT generate_series. Each answer is timed against
// its 1 s target. Not a test: `velkor_line_view_bench [ROWS]`.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "Load.hpp"
#include "PgServer.hpp"
#include "Rows.hpp"
#include "velkor/line/LineReport.hpp"
#include "velkor/line/LineStore.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using velkor::line::LineStore;
using velkor::line::UnitSearch;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The slowest of three runs, after one to warm the server's cache.
double Slowest(const std::function<void()>& run) {
  run();
  double slowest = 0;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run();
    slowest = std::max(slowest, Seconds(Clock::now() - start));
  }
  return slowest;
}

bool Report(const char* what, double seconds, double target) {
  const bool met = seconds <= target;
  std::printf("%-44s %8.3f s  (target %.1f s) %s\n", what, seconds, target, met ? "ok" : "MISSED");
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const long rows = argc > 1 ? std::stol(argv[1]) : 1000000;
  velkor::bench::PrintLoad("before");
  velkor::testing::PgServer server;
  const std::string database = server.NewDatabase();
  { LineStore migrated(server.Admin(database)); }

  // What keeping the hourly counts costs a station: one unit per
  // statement, as the forwarder sends them, with the counting triggers and
  // without them.
  {
    LineStore writer(server.Admin(database));
    constexpr int kUnits = 3000;
    for (const bool counted : {true, false, true}) {
      server.Sql(database, std::string("ALTER TABLE updates ") + (counted ? "ENABLE" : "DISABLE") +
                               " TRIGGER USER");
      const auto begin = Clock::now();
      for (int i = 0; i < kUnits; ++i) writer.Add(velkor::testing::MakeRow(counted ? 90 : 91, i));
      std::printf("one unit per statement, %s the hourly counts: %.0f units a second\n",
                  counted ? "with" : "without", kUnits / Seconds(Clock::now() - begin));
      server.Sql(database, "TRUNCATE updates");
    }
    server.Sql(database, "ALTER TABLE updates ENABLE TRIGGER USER");
  }

  // Units every 2.6 s across the line over the last 30 days; one in eight
  // fails, in one of three ways; three files, one of them rare.
  const auto start = Clock::now();
  server.Sql(database,
             "INSERT INTO updates (id, host, started, port, device_path, usb_serial,"
             " controller_code, family, mcu_count, version, file_path, file_sha256, outcome,"
             " duration_s) SELECT gen_random_uuid(), 'line2-bench' || (n % 50),"
             " now() - make_interval(secs => n * (30 * 86400.0 / " +
                 std::to_string(rows) +
                 ")), 'COM' || (n % 4), '/dev/ttyUSB' || (n % 4), 'FT' || lpad(to_hex(n), 8, '0'),"
                 " 4, 1, 2, '2.10', 'code4-' || (n % 3 = 0 AND n % 7 = 0)::int || '.vkr',"
                 " repeat(CASE WHEN n % 3 = 0 AND n % 7 = 0 THEN 'b' ELSE 'a' END, 64),"
                 " CASE n % 24 WHEN 1 THEN 'transfer_failed_checksum' WHEN 2 THEN"
                 " 'no_controller' WHEN 3 THEN 'wrong_controller' ELSE 'updated' END,"
                 " 12.5 FROM generate_series(1, " +
                 std::to_string(rows) + ") n");
  server.Sql(database, "VACUUM ANALYZE");
  const double filled = Seconds(Clock::now() - start);
  std::printf("%ld rows of 50 stations made and analysed in %.1f s; hourly counts: %s rows\n", rows,
              filled, server.Sql(database, "SELECT count(*) FROM line_hourly").c_str());

  LineStore store(server.Admin(database), LineStore::kDefaultTimeout, nullptr,
                  LineStore::Access::Read);
  bool met = true;
  met &= Report("page (tiles, hours, days, failures, files)", Slowest([&] {
                  velkor::line::ReadReport(
                      store, velkor::line::ReportWindow::Local(std::chrono::system_clock::now()),
                      std::chrono::minutes(30));
                }),
                1.0);
  const std::string day =
      velkor::line::UtcText(std::chrono::system_clock::now() - std::chrono::hours(24 * 3))
          .substr(0, 10);
  const struct {
    const char* name;
    UnitSearch search;
  } searches[] = {
      {"search: everything, newest 200 and count", {}},
      {"search: one day", {.from = day, .to = day + "T23:59:59Z"}},
      {"search: one station", {.station = "line2-bench7"}},
      {"search: one port", {.port = "COM2"}},
      {"search: one outcome", {.outcome = "wrong_controller"}},
      {"search: the rare file", {.fileSha256 = std::string(64, 'b')}},
      {"search: a file no unit got", {.fileSha256 = std::string(64, 'c')}},
      {"search: one USB serial", {.usbSerial = "FT0001e240"}},
      {"search: station, port and outcome",
       {.station = "line2-bench7", .port = "COM3", .outcome = "updated"}},
  };
  for (const auto& s : searches) {
    met &= Report(s.name, Slowest([&] { velkor::line::SearchUnits(store, s.search); }), 1.0);
  }
  velkor::bench::PrintLoad("after");
  return met ? 0 : 1;
}
