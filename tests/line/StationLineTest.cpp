// Stations end to end against the line's server: velkor-loader station and
// update with velkor-sim controllers on the command line tests' fixture,
// and a PostgreSQL server of the test's own. No output of any run may
// hold the station role's password.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "CliFixture.hpp"
#include "PgServer.hpp"
#include "velkor/line/LineStore.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::linetest {
namespace {

using namespace velkor::clitest;
using nlohmann::json;
using velkor::testing::PgServer;
using velkor::testing::WaitUntil;

const std::string kPassword = PgServer::kStationPassword;

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> objects;
  for (const auto& line : Lines(text)) objects.push_back(json::parse(line));
  return objects;
}

class LineStation : public Cli {
 protected:
  void TearDown() override {
    for (const auto& output : outputs_) {
      EXPECT_EQ(output.find(kPassword), std::string::npos) << output;
      EXPECT_EQ(output.find("Wrong-Pass-3"), std::string::npos) << output;
    }
  }

  // The station role's URI of `database`, password and all.
  std::string Uri(const std::string& database, const std::string& password = kPassword) const {
    return "postgresql://station:" + password + "@/" + database + "?host=" + server_.Dir().string();
  }

  // velkor-loader with `env` added to the fixture's; every output kept for
  // the password check.
  RunResult Run(std::vector<std::string> args, const RunOptions& options = {},
                const std::vector<std::string>& env = {}) {
    args.insert(args.begin(), kLoader);
    std::vector<std::string> all = Env();
    all.insert(all.end(), env.begin(), env.end());
    RunResult r = RunProgram(args, all, options);
    EXPECT_FALSE(r.timedOut) << "velkor-loader did not end";
    const std::lock_guard lock(mutex_);
    outputs_.push_back(r.out);
    outputs_.push_back(r.err);
    return r;
  }

  std::unique_ptr<SimProcess> StartUnit(int link) {
    return StartSim({"--code", "2", "--link", std::to_string(link), "--quiet"});
  }

  // `records ... --json`: the rows, without the result that ends them.
  std::vector<json> Rows(std::vector<std::string> args) {
    args.insert(args.begin(), "records");
    args.push_back("--json");
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> rows = JsonLines(r.out);
    if (rows.empty()) {
      ADD_FAILURE() << "no result object";
      return rows;
    }
    EXPECT_EQ(rows.back()["count"], rows.size() - 1) << r.out;
    rows.pop_back();
    return rows;
  }

  std::set<std::string> Ids(const std::vector<json>& rows) {
    std::set<std::string> ids;
    for (const auto& row : rows) ids.insert(row["id"].get<std::string>());
    return ids;
  }

  int Count(const std::string& database, const std::string& where = "true") {
    return std::stoi(server_.Sql(database, "SELECT count(*) FROM updates WHERE " + where));
  }

  PgServer server_;
  std::mutex mutex_;
  std::vector<std::string> outputs_;
};

// Two stations, three controllers each, at once on one database (named by
// the option and by the environment): every unit on the server once, under
// its station's name, and read back filtered through records --server.
TEST_F(LineStation, TwoStationsAtOnceEachUnitOnce) {
  const std::string database = server_.NewDatabase();
  const fs::path image = ShortImage(2, "code2.vkr");
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (int n = 1; n <= 6; ++n) sims.push_back(StartUnit(n));
  const auto station = [&](const std::string& name, int first,
                           const std::vector<std::string>& extra,
                           const std::vector<std::string>& env) {
    std::vector<std::string> args{"station", image.string(), "--station",
                                  name,      "--records",    File(name + ".db").string()};
    for (int n = first; n < first + 3; ++n) {
      args.insert(args.end(), {"--port", "COM" + std::to_string(n)});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.limit = std::chrono::seconds(60);
    return Run(args, options, env);
  };
  RunResult b;
  std::thread other(
      [&] { b = station("station-b", 4, {}, {"VELKOR_RECORDS_SERVER=" + Uri(database)}); });
  const RunResult a = station("station-a", 1, {"--records-server", Uri(database)}, {});
  other.join();
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(b.status, 0) << b.err;

  EXPECT_EQ(Count(database), 6);
  EXPECT_EQ(Count(database, "host = 'station-a'"), 3);
  EXPECT_EQ(Count(database, "host = 'station-b'"), 3);
  EXPECT_EQ(Count(database, "outcome = 'updated' AND file_sha256 = '" + Sha256Of(image) + "'"), 6);
  std::set<std::string> local;
  for (const std::string name : {"station-a", "station-b"}) {
    const auto rows = Rows({"--records", File(name + ".db").string()});
    EXPECT_EQ(rows.size(), 3u);
    for (const auto& id : Ids(rows)) local.insert(id);
    EXPECT_TRUE(Rows({"--records", File(name + ".db").string(), "--pending"}).empty());
  }

  const std::string uri = Uri(database);
  const auto all = Rows({"--server", uri});
  EXPECT_EQ(Ids(all), local);
  EXPECT_EQ(all.size(), 6u);
  const auto ofA = Rows({"--server", uri, "--station", "station-a"});
  ASSERT_EQ(ofA.size(), 3u);
  for (const auto& row : ofA) EXPECT_EQ(row["host"], "station-a") << row;
  const auto onCom5 = Rows({"--server", uri, "--port", "com5"});
  ASSERT_EQ(onCom5.size(), 1u);
  EXPECT_EQ(onCom5[0]["host"], "station-b");
  EXPECT_TRUE(Rows({"--server", uri, "--since", "2999-01-01"}).empty());
  EXPECT_EQ(Rows({"--server", uri, "--since", all[0]["started"].get<std::string>()}).size(), 6u);
  const RunResult csv = Run({"records", "--server", uri, "--csv", "--station", "station-b"});
  EXPECT_EQ(csv.status, 0) << csv.err;
  EXPECT_EQ(Lines(csv.out).size(), 4u) << csv.out;
  const RunResult table = Run({"records", "--server", uri});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(Lines(table.out).size(), 7u) << table.out;
}

// The server stopped while a looping station runs (named by the config
// file): the units flashed meanwhile wait in the local file, and once it is
// back the forwarder sends them; every unit on the server once.
TEST_F(LineStation, ServerAwayMidRunCatchesUpWithEveryUnitOnce) {
  const std::string database = server_.NewDatabase();
  fs::create_directories(Config() / "velkor-loader");
  std::ofstream(Config() / "velkor-loader" / "records-server")
      << "# the line's server\n\n  " << Uri(database) << "  \n";
  const fs::path image = ShortImage(2, "code2.vkr");
  const std::string db = File("records.db").string();
  std::map<std::string, std::unique_ptr<SimProcess>> sims;
  for (int n = 1; n <= 3; ++n) sims["COM" + std::to_string(n)] = StartUnit(n);

  int results = 0;
  bool away = false;
  bool caughtUp = false;
  bool stopped = false;
  std::set<std::string> replaced;
  RunOptions options;
  options.limit = std::chrono::seconds(100);
  std::size_t seen = 0;
  options.onOutput = [&](const std::string& out, pid_t pid) {
    for (std::size_t nl; (nl = out.find('\n', seen)) != std::string::npos; seen = nl + 1) {
      const json o = json::parse(out.substr(seen, nl - seen));
      const std::string port = o.value("station_port", "");
      if (o["type"] == "result" && !port.empty()) ++results;
      if (results == 3 && !away) {
        // Every first unit on the server, then the server goes and the
        // operator takes the units off.
        EXPECT_TRUE(WaitUntil([&] { return Count(database) == 3; }, std::chrono::seconds(20)));
        server_.Stop();
        away = true;
        sims.clear();
      } else if (away && o["type"] == "station_state" && o["state"] == "waiting_for_unit" &&
                 replaced.insert(port).second) {
        sims[port] = StartUnit(std::stoi(port.substr(3)));
      } else if (results == 6 && !stopped) {
        stopped = true;
        EXPECT_EQ(Rows({"--records", db, "--pending"}).size(), 3u);
        server_.Start();
        caughtUp = WaitUntil([&] { return Count(database) == 6; }, std::chrono::seconds(50));
        kill(pid, SIGINT);
      }
    }
  };
  const RunResult r = Run({"--json", "station", image.string(), "--loop", "--port", "COM1",
                           "--port", "COM2", "--port", "COM3", "--station", "s1", "--records", db},
                          options);
  ASSERT_TRUE(stopped) << r.out << r.err;
  EXPECT_TRUE(caughtUp) << r.err;
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("records server postgresql://station:***@/" + database), std::string::npos)
      << r.err;
  // Once back, the server's return is told once, with the units that waited.
  const std::string back =
      "velkor-loader: station: records server reachable again, 3 records sent\n";
  const auto told = r.err.find(back);
  EXPECT_NE(told, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("reachable again", told + back.size()), std::string::npos) << r.err;
  const auto local = Rows({"--records", db});
  EXPECT_EQ(local.size(), 6u);
  EXPECT_TRUE(Rows({"--records", db, "--pending"}).empty());
  const auto remote = Rows({"--server", Uri(database)});
  EXPECT_EQ(remote.size(), 6u);
  EXPECT_EQ(Ids(remote), Ids(local));
}

// A server that will not take the records: the unit is flashed and kept
// locally, pending, the exit status is the unit's, and the error names the
// server without its password and gives libpq's reason (or both schema
// versions); update --records says the same in one bounded attempt.
TEST_F(LineStation, RefusingServerLeavesTheUnitFlashedAndPending) {
  const std::string database = server_.NewDatabase();
  const std::string newer = server_.NewDatabase();
  { line::LineStore schema(Uri(newer)); }
  server_.Sql(newer, "UPDATE schema_version SET version = 99");
  const fs::path image = ShortImage(2, "code2.vkr");
  struct Case {
    std::string name;
    std::string server;
    std::string shown;
    std::vector<std::string> reasons;
  };
  const std::string host = "?host=" + server_.Dir().string();
  const std::vector<Case> cases{
      {"wrong password",
       Uri(database, "Wrong-Pass-3"),
       "postgresql://station:***@/" + database + host,
       {"password authentication failed for user \"station\""}},
      {"unknown database",
       Uri("nosuchdb"),
       "postgresql://station:***@/nosuchdb" + host,
       {"database \"nosuchdb\" does not exist"}},
      {"newer schema",
       Uri(newer),
       "postgresql://station:***@/" + newer + host,
       {"schema version 99", "schema version " + std::to_string(line::kLineSchemaVersion)}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = File("records" + std::to_string(++n) + ".db").string();
    auto sim = StartUnit(1);
    const RunResult station = Run({"-v", "station", image.string(), "--port", "COM1", "--records",
                                   db, "--records-server", c.server});
    EXPECT_EQ(station.status, 0) << station.err;
    EXPECT_NE(station.err.find("velkor-loader: station: records server " + c.shown + ": "),
              std::string::npos)
        << station.err;
    for (const auto& reason : c.reasons) {
      EXPECT_NE(station.err.find(reason), std::string::npos) << station.err;
    }
    EXPECT_NE(station.err.find("the records stay in " + db), std::string::npos) << station.err;
    EXPECT_NE(station.err.find("records server: " + c.shown), std::string::npos) << station.err;
    const auto pending = Rows({"--records", db, "--pending"});
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0]["outcome"], "updated");

    const RunResult update = Run({"--json", "update", image.string(), "--port", "COM1", "--records",
                                  db, "--records-server", c.server});
    EXPECT_EQ(update.status, 0) << update.err;
    EXPECT_NE(update.err.find("records server " + c.shown + ": "), std::string::npos) << update.err;
    const auto objects = JsonLines(update.out);
    ASSERT_FALSE(objects.empty());
    EXPECT_EQ(objects.back()["outcome"], "updated");
    EXPECT_EQ(objects.back()["records_server"], c.shown);
    EXPECT_EQ(objects.back()["records_pending"], 2);
    EXPECT_EQ(Rows({"--records", db, "--pending"}).size(), 2u);
  }
  // Neither let the station in: no schema was made, and none changed.
  EXPECT_EQ(server_.Sql(database, "SELECT to_regclass('updates') IS NULL"), "t");
  EXPECT_EQ(Count(newer), 0);

  // Once the server takes them, update sends what waited with its own unit,
  // and tells the readers listening.
  line::LineStore listener(Uri(database));
  listener.ListenUnits();
  auto sim = StartUnit(1);
  const std::string db = File("records1.db").string();
  const RunResult update = Run({"--json", "update", image.string(), "--port", "COM1", "--records",
                                db, "--records-server", Uri(database), "--station", "bench-7"});
  EXPECT_EQ(update.status, 0) << update.err;
  const auto objects = JsonLines(update.out);
  ASSERT_FALSE(objects.empty()) << update.out;
  EXPECT_EQ(objects.back()["records_pending"], 0);
  EXPECT_EQ(Count(database, "host = 'bench-7'"), 3);
  EXPECT_TRUE(listener.WaitNotified(std::chrono::seconds(5)));
  EXPECT_TRUE(Rows({"--records", db, "--pending"}).empty());
  const RunResult refused = Run({"records", "--server", Uri("nosuchdb")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("records server postgresql://station:***@/nosuchdb"),
            std::string::npos)
      << refused.err;
}

// Which server a command takes: the option (an empty one names none), else
// the environment, else the config file's first line that is not blank or
// a comment. An update whose file cannot be opened still writes its row and
// tries the server, so each case is quick.
TEST_F(LineStation, ServerNamedByOptionEnvironmentOrConfigFile) {
  const std::string missing = "host=" + File("no-server").string() + " dbname=";
  fs::create_directories(Config() / "velkor-loader");
  std::ofstream(Config() / "velkor-loader" / "records-server")
      << "\n# not this\n\t" << missing << "file \n"
      << missing << "second\n";
  struct Case {
    std::vector<std::string> option;
    std::string env;
    std::string taken;  // empty: none
  };
  const std::vector<Case> cases{
      {{}, "", missing + "file"},
      {{}, "VELKOR_RECORDS_SERVER=" + missing + "env", missing + "env"},
      {{"--records-server", missing + "option"},
       "VELKOR_RECORDS_SERVER=" + missing + "env",
       missing + "option"},
      {{"--records-server", ""}, "VELKOR_RECORDS_SERVER=" + missing + "env", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    const std::string db = File("records" + std::to_string(++n) + ".db").string();
    std::vector<std::string> args{"-v",     "--json", "update",    File("absent.vkr").string(),
                                  "--port", "COM1",   "--records", db};
    args.insert(args.end(), c.option.begin(), c.option.end());
    std::vector<std::string> env;
    if (!c.env.empty()) env.push_back(c.env);
    const RunResult r = Run(args, {}, env);
    EXPECT_EQ(r.status, 3) << r.err;  // the file's, whatever the server did
    const auto objects = JsonLines(r.out);
    ASSERT_FALSE(objects.empty()) << r.out;
    const auto result = objects.back();
    EXPECT_EQ(result["outcome"], "file_open_error");
    if (c.taken.empty()) {
      EXPECT_EQ(r.err.find("records server"), std::string::npos) << r.err;
      EXPECT_FALSE(result.contains("records_server")) << result;
    } else {
      EXPECT_NE(r.err.find("velkor-loader: records server: " + c.taken + "\n"), std::string::npos)
          << r.err;
      // libpq's two lines of reason as one line of the error.
      EXPECT_NE(r.err.find("No such file or directory; Is the server running"), std::string::npos)
          << r.err;
      EXPECT_EQ(result["records_server"], c.taken);
      EXPECT_EQ(result["records_pending"], 1);
    }
    EXPECT_EQ(Rows({"--records", db, "--pending"}).size(), 1u);
  }
  const RunResult alone = Run(
      {"update", File("absent.vkr").string(), "--port", "COM1", "--records-server", missing + "x"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_NE(alone.err.find("--records-server: needs --records"), std::string::npos) << alone.err;
}

}  // namespace
}  // namespace velkor::linetest
