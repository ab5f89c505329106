#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <set>

#include "PgServer.hpp"
#include "Rows.hpp"
#include "velkor/line/LineReport.hpp"
#include "velkor/line/LineStore.hpp"
#include "velkor/line/LineWatcher.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::testing {
namespace {

using namespace std::chrono_literals;
using line::LineError;
using line::LineStore;
using line::ReportWindow;
using line::UnitSearch;
using line::UtcText;

// The hourly counts the views add up, against the same counts made from
// every row: no difference either way.
constexpr const char* kHourlyDiffers =
    "WITH direct AS (SELECT date_trunc('hour', started AT TIME ZONE 'UTC') AT TIME ZONE 'UTC'"
    " AS hour, host, outcome, count(*) AS units FROM updates GROUP BY 1, 2, 3),"
    " viewed AS (SELECT hour, host, outcome, units FROM line_units_per_hour)"
    " SELECT count(*) FROM ((SELECT * FROM direct EXCEPT SELECT * FROM viewed)"
    " UNION ALL (SELECT * FROM viewed EXCEPT SELECT * FROM direct)) d";

constexpr const char* kColumns =
    "id, host, started, port, device_path, usb_serial, controller_code, family, mcu_count, "
    "version, file_path, file_sha256, outcome, duration_s";

// A process in a zone of its own with summer time, which needs no tzdata.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

class LineReportTest : public ::testing::Test {
 protected:
  std::string Admin() const { return server_.Admin(database_); }
  std::string Sql(const std::string& sql) const { return server_.Sql(database_, sql); }
  // A reader as the page's service is one: a role that may read the views.
  std::string Viewer(bool granted) {
    const std::string role = granted ? "viewer" : "stranger";
    server_.Sql("postgres", "DO $$BEGIN CREATE ROLE " + role +
                                " LOGIN PASSWORD 'View-Pass-9'; EXCEPTION WHEN duplicate_object "
                                "THEN NULL; END$$");
    if (granted) {
      Sql("GRANT SELECT ON schema_version, line_units, line_units_per_hour, "
          "line_failures_by_reason, line_units_per_file TO viewer");
    } else {
      Sql("GRANT SELECT ON schema_version TO stranger");
    }
    return "host=" + server_.Dir().string() + " port=" + std::to_string(server_.Port()) +
           " dbname=" + database_ + " user=" + role + " password=View-Pass-9";
  }
  // Units of `stations` stations every `minutes` minutes over the 40 days
  // before `now`, one statement: outcomes, ports, files and serials vary.
  // `columns` in the order of today's names, under the schema's names.
  void Fill(line::TimePoint now, int stations, int minutes, const char* columns = kColumns) {
    Sql(std::string("INSERT INTO updates (") + columns +
        ") SELECT gen_random_uuid(), 'st-' || (n % " + std::to_string(stations) + "), '" +
        UtcText(now) + "'::timestamptz - make_interval(mins => n * " + std::to_string(minutes) +
        " / " + std::to_string(stations) +
        "), 'COM' || (n % 3), '/dev/ttyUSB' || (n % 3), 'SER' || n, 4, 1, 2, '2.10',"
        " CASE WHEN n % 4 = 0 THEN 'old <b>.vkr' ELSE 'code4.vkr' END,"
        " CASE WHEN n % 4 = 0 THEN repeat('b', 64) ELSE repeat('a', 64) END,"
        " CASE WHEN n % 7 = 0 THEN 'transfer_failed_checksum' WHEN n % 11 = 0 THEN"
        " 'no_controller' ELSE 'updated' END, 20 FROM generate_series(1, " +
        std::to_string(40 * 24 * 60 / minutes * stations) + ") n");
  }

  PgServer server_;
  std::string database_ = server_.NewDatabase();
};

TEST_F(LineReportTest, ViewCountsFollowEveryInsertUpdateAndDeleteAndTheMigration) {
  // A database of the first release, with units, before any view existed.
  Sql("CREATE TABLE schema_version (version integer NOT NULL);"
      "CREATE TABLE updates (id uuid PRIMARY KEY, station text NOT NULL, time_utc timestamptz "
      "NOT NULL, port text NOT NULL, device_path text, usb_serial text, controller_code integer,"
      " family integer, mcu_count integer, app_version text, file_name text, file_sha256 text,"
      " outcome text NOT NULL, duration_s double precision NOT NULL, received_utc timestamptz "
      "NOT NULL DEFAULT now());"
      "CREATE INDEX updates_time ON updates (time_utc);"
      "CREATE INDEX updates_station_time ON updates (station, time_utc);"
      "INSERT INTO schema_version VALUES (1);");
  Fill(std::chrono::system_clock::now(), 3, 180,
       "id, station, time_utc, port, device_path, usb_serial, controller_code, family, "
       "mcu_count, app_version, file_name, file_sha256, outcome, duration_s");
  LineStore store(Admin());
  EXPECT_EQ(Sql(kHourlyDiffers), "0");
  EXPECT_NE(Sql("SELECT count(*) FROM line_units_per_hour"), "0");

  // One row at a time, as the stations send them; a row sent twice.
  for (int i = 0; i < 20; ++i) store.Add(MakeRow(1 + i % 2, i * 97));
  store.Add(MakeRow(1, 0));
  Fill(std::chrono::system_clock::now(), 2, 600);
  EXPECT_EQ(Sql(kHourlyDiffers), "0");
  Sql("UPDATE updates SET outcome = 'updated', host = 'renamed' WHERE outcome = "
      "'no_controller' AND port = 'COM1'");
  EXPECT_EQ(Sql(kHourlyDiffers), "0");
  Sql("DELETE FROM updates WHERE started < now() - interval '20 days'");
  EXPECT_EQ(Sql(kHourlyDiffers), "0");
  EXPECT_EQ(Sql("SELECT count(*) FROM line_hourly WHERE units <= 0"), "0");
  Sql("TRUNCATE updates");
  EXPECT_EQ(Sql("SELECT count(*) FROM line_units_per_hour"), "0");
}

TEST_F(LineReportTest, ReportAgreesWithCountsOverTheSameRows) {
  const LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  { LineStore migrated(Admin()); }
  const auto now = std::chrono::system_clock::now();
  Fill(now, 4, 45);
  // A station that stopped two hours ago.
  Sql("INSERT INTO updates (id, host, started, port, outcome, duration_s) VALUES"
      " (gen_random_uuid(), 'a-quiet one', now() - interval '2 hours', 'COM9', 'updated', 3)");
  LineStore store(Viewer(true), LineStore::kDefaultTimeout, nullptr, LineStore::Access::Read);
  const ReportWindow window = ReportWindow::Local(now);
  ASSERT_EQ(window.hours.size(), 25u);
  ASSERT_EQ(window.days.size(), 31u);
  const line::LineReport report = line::ReadReport(store, window, 90min);

  const auto count = [&](const std::string& where) {
    return std::stoll(Sql("SELECT count(*) FROM updates WHERE " + where));
  };
  const auto between = [](line::TimePoint from, line::TimePoint to) {
    return "started >= '" + UtcText(from) + "' AND started < '" + UtcText(to) + "'";
  };
  const auto checkBins = [&](const std::vector<line::UnitsBin>& bins,
                             const std::vector<line::TimePoint>& bounds) {
    ASSERT_EQ(bins.size() + 1, bounds.size());
    for (std::size_t i = 0; i < bins.size(); ++i) {
      EXPECT_EQ(bins[i].start, UtcText(bounds[i]));
      std::map<std::string, std::int64_t> shown;
      for (const auto& o : bins[i].outcomes) shown[o.outcome] = o.units;
      for (const char* outcome : {"updated", "transfer_failed_checksum", "no_controller"}) {
        EXPECT_EQ(shown[outcome],
                  count(between(bounds[i], bounds[i + 1]) + " AND outcome = '" + outcome + "'"))
            << bins[i].start << " " << outcome;
      }
    }
  };
  checkBins(report.hours, window.hours);
  checkBins(report.days, window.days);
  // Local midnights: 23 to 25 hours apart, at midnight of the zone.
  for (std::size_t i = 0; i + 1 < window.days.size(); ++i) {
    const auto length = window.days[i + 1] - window.days[i];
    EXPECT_TRUE(length >= 23h && length <= 25h) << UtcText(window.days[i]);
    const std::time_t t = std::chrono::system_clock::to_time_t(window.days[i]);
    EXPECT_EQ(std::localtime(&t)->tm_hour, 0) << UtcText(window.days[i]);
  }

  const std::string since = UtcText(window.days.front());
  ASSERT_EQ(report.stations.size(), 5u);
  EXPECT_EQ(report.stations.front().station, "a-quiet one");
  EXPECT_TRUE(report.stations.front().quiet);
  for (const auto& tile : report.stations) {
    SCOPED_TRACE(tile.station);
    const std::string of = "host = '" + tile.station + "'";
    EXPECT_EQ(tile.unitsToday, count(of + " AND started >= '" + UtcText(window.todayStart) + "'"));
    EXPECT_EQ(tile.updatedToday, count(of + " AND outcome = 'updated' AND started >= '" +
                                       UtcText(window.todayStart) + "'"));
    EXPECT_EQ(tile.lastTime, Sql("SELECT to_char(max(started) AT TIME ZONE 'UTC', "
                                 "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') FROM updates WHERE " +
                                 of));
    EXPECT_EQ(tile.quiet, tile.station == "a-quiet one");
  }

  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_EQ(report.failures[0].outcome, "transfer_failed_checksum");
  for (const auto& f : report.failures) {
    EXPECT_EQ(f.units, count("outcome = '" + f.outcome + "' AND started >= '" + since + "'"));
  }
  ASSERT_EQ(report.files.size(), 3u);
  EXPECT_EQ(report.files[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(report.files[1].name, "old <b>.vkr");
  EXPECT_FALSE(report.files[2].sha256.has_value());
  for (const auto& f : report.files) {
    if (!f.sha256) continue;
    const std::string of = "file_sha256 = '" + *f.sha256 + "' AND started >= '" + since + "'";
    EXPECT_EQ(f.units, count(of));
    EXPECT_EQ(f.updated, count(of + " AND outcome = 'updated'"));
  }
}

TEST_F(LineReportTest, SearchNarrowsByEachFieldAndPagesThroughEveryUnitOnce) {
  { LineStore migrated(Admin()); }
  const auto now = std::chrono::system_clock::now();
  Fill(now, 3, 240);
  LineStore store(Viewer(true), LineStore::kDefaultTimeout, nullptr, LineStore::Access::Read);
  const std::string day = UtcText(now - 72h).substr(0, 10);
  const struct {
    const char* name;
    UnitSearch search;
    std::string where;
  } cases[] = {
      {"all", {}, "true"},
      {"from a day", {.from = day}, "started >= '" + day + "'"},
      {"to a time with an offset", {.to = day + "T06:00+02:00"}, "started < '" + day + "T04:00Z'"},
      {"station", {.station = "st-1"}, "host = 'st-1'"},
      {"port", {.port = "COM2"}, "port = 'COM2'"},
      {"device path", {.port = "/dev/ttyUSB0"}, "device_path = '/dev/ttyUSB0'"},
      {"outcome", {.outcome = "no_controller"}, "outcome = 'no_controller'"},
      {"file, any case", {.fileSha256 = std::string(64, 'B')}, "file_sha256 = repeat('b', 64)"},
      {"usb serial", {.usbSerial = "SER42"}, "usb_serial = 'SER42'"},
      {"all of them",
       {.from = day, .station = "st-0", .port = "COM0", .outcome = "updated"},
       "started >= '" + day + "' AND host = 'st-0' AND port = 'COM0' AND outcome = 'updated'"},
      {"quoted text", {.station = "st-1' OR 'x'='x"}, "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(line::CheckSearch(c.search));
    UnitSearch search = c.search;
    search.limit = 50;
    const auto first = line::SearchUnits(store, search);
    const auto expected = std::stoll(Sql("SELECT count(*) FROM updates WHERE " + c.where));
    EXPECT_EQ(first.total, expected);
    std::set<std::string> ids;
    std::string previous = "9999";
    for (auto page = first; !page.rows.empty();) {
      for (const auto& row : page.rows) {
        EXPECT_LE(row.started, previous);
        previous = row.started;
        EXPECT_TRUE(ids.insert(row.id).second) << row.id;
      }
      search.after = std::pair(page.rows.back().started, page.rows.back().id);
      page = line::SearchUnits(store, search, false);
    }
    EXPECT_EQ(static_cast<std::int64_t>(ids.size()), expected);
  }
  const auto one = line::SearchUnits(store, {.usbSerial = "SER42"});
  ASSERT_EQ(one.rows.size(), 1u);
  EXPECT_EQ(one.rows[0].filePath, "code4.vkr");
  EXPECT_EQ(one.rows[0].mcuCount, 2);
  EXPECT_EQ(one.rows[0].durationS, 20);
}

TEST(CheckSearch, RefusesValuesThatAreNotWhatTheyName) {
  const struct {
    UnitSearch search;
    const char* error;
  } cases[] = {
      {{.from = "yesterday"}, "from: not a time"},
      {{.to = "2026-12-21; DROP TABLE updates"}, "to: not a time"},
      {{.fileSha256 = "abc"}, "file: not a SHA-256"},
      {{.fileSha256 = std::string(63, 'a') + "g"}, "file: not a SHA-256"},
      {{.outcome = "Updated"}, "outcome: not an outcome"},
      {{.after = std::pair("2026-12-21T00:00:00.000Z", "x")}, "after: not"},
  };
  for (const auto& c : cases) {
    const auto error = line::CheckSearch(c.search);
    ASSERT_TRUE(error) << c.error;
    EXPECT_TRUE(error->starts_with(c.error)) << *error;
  }
  EXPECT_FALSE(line::CheckSearch({.from = "2026-12-21T08:30:05.250Z", .to = "2026-12-22"}));
}

TEST_F(LineReportTest, ReaderIsToldWhatItMayNotReadAndWhichSchemaItFound) {
  const auto refused = [](const std::string& server) -> std::optional<LineError> {
    try {
      LineStore store(server, LineStore::kDefaultTimeout, nullptr, LineStore::Access::Read);
      line::ReadReport(store, ReportWindow::Local(std::chrono::system_clock::now()), 30min);
      line::SearchUnits(store, {});
    } catch (const LineError& e) {
      return e;
    }
    return std::nullopt;
  };
  // Nothing there yet: the reader makes nothing either.
  auto error = refused(Admin());
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetKind(), LineError::Kind::OlderSchema);
  EXPECT_NE(std::string(error->what()).find("no line records here yet"), std::string::npos);
  EXPECT_EQ(Sql("SELECT to_regclass('updates') IS NULL"), "t");

  { LineStore migrated(Admin()); }
  EXPECT_FALSE(refused(Viewer(true)));
  error = refused(Viewer(false));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->GetKind(), LineError::Kind::Denied);
  EXPECT_NE(std::string(error->what()).find("role stranger may not read line_units"),
            std::string::npos)
      << error->what();
  EXPECT_NE(std::string(error->what()).find("GRANT SELECT ON line_units"), std::string::npos)
      << error->what();
  EXPECT_EQ(std::string(error->what()).find("View-Pass-9"), std::string::npos) << error->what();

  for (const int version : {1, line::kLineSchemaVersion + 1}) {
    Sql("UPDATE schema_version SET version = " + std::to_string(version));
    error = refused(Viewer(true));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->GetKind(),
              version == 1 ? LineError::Kind::OlderSchema : LineError::Kind::NewerSchema);
    EXPECT_NE(std::string(error->what()).find("schema version " + std::to_string(version)),
              std::string::npos)
        << error->what();
  }
}

// The watcher reads the report again when a writer says units arrived, says
// which server went away and why, and comes back by itself.
TEST_F(LineReportTest, WatcherFollowsNotifiedUnitsAndRecoversFromTheServerGoingAway) {
  { LineStore migrated(Admin()); }
  std::mutex mutex;
  std::vector<line::WatchState> errors;
  line::WatcherOptions options;
  options.refresh = 60s;
  options.firstBackoff = 50ms;
  options.maxBackoff = 200ms;
  line::LineWatcher watcher(Admin(), options, [&](const line::WatchState& state, bool changed) {
    const std::lock_guard lock(mutex);
    if (changed) errors.push_back(state);
  });
  const auto units = [&] {
    const auto state = watcher.State();
    std::int64_t sum = 0;
    if (state.report) {
      for (const auto& tile : state.report->stations) sum += tile.unitsToday;
    }
    return sum;
  };
  ASSERT_TRUE(WaitUntil([&] { return watcher.State().connected; }, 10s));
  EXPECT_EQ(units(), 0);
  LineStore writer(Admin());
  for (int i = 0; i < 3; ++i) {
    line::LineRow row = MakeRow(1, i);
    row.started = UtcText(std::chrono::system_clock::now());
    writer.Add(row);
  }
  writer.NotifyUnits();
  EXPECT_TRUE(WaitUntil([&] { return units() == 3; }, 5s)) << units();

  server_.Stop();
  ASSERT_TRUE(WaitUntil([&] { return !watcher.State().connected; }, 10s));
  const auto away = watcher.State();
  EXPECT_TRUE(away.error.starts_with("records server " + Admin() + ": ")) << away.error;
  EXPECT_EQ(away.report->stations.size(), 1u);  // the last report stays
  server_.Start();
  ASSERT_TRUE(WaitUntil([&] { return watcher.State().connected; }, 10s));
  EXPECT_EQ(units(), 3);
  watcher.Stop();
  const std::lock_guard lock(mutex);
  ASSERT_GE(errors.size(), 3u);
  EXPECT_TRUE(errors.front().connected);
  EXPECT_TRUE(errors.back().connected);
  EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                          [](const line::WatchState& s) { return !s.connected; }));
}

}  // namespace
}  // namespace velkor::testing
