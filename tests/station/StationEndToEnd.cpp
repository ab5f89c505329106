// velkor-loader station end to end: one velkor-sim per pseudo-terminal,
// linked as COM ports in the test's own configuration folder, and the
// records read back through `velkor-loader records`.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "velkor/testing/Wait.hpp"

#include "CliFixture.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/Protocol.hpp"

namespace velkor::stationtest {
namespace {

using namespace velkor::clitest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using velkor::testing::WaitUntil;

const std::string kInterrupted =
    "Update interrupted. Cycle power to motor controller and update again.";
const std::string kFailed =
    "Firmware update failed. Cycle power to motor controller and try again!";

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> objects;
  for (const auto& line : Lines(text)) {
    objects.push_back(json::parse(line));  // anything else on stdout fails the test
  }
  return objects;
}

std::vector<json> OfType(const std::vector<json>& objects, const std::string& type) {
  std::vector<json> out;
  for (const auto& o : objects) {
    if (o.value("type", "") == type) out.push_back(o);
  }
  return out;
}

// The units' results, which the station tags with their port; the station's
// own result comes last.
std::vector<json> UnitResults(const std::vector<json>& objects) {
  std::vector<json> out;
  for (const auto& o : OfType(objects, "result")) {
    if (o.contains("station_port")) out.push_back(o);
  }
  return out;
}

// The station's result: the last line, a result of the command "station".
const json& StationResult(const std::vector<json>& objects) {
  static const json none;
  if (objects.empty() || objects.back().value("command", "") != "station") return none;
  return objects.back();
}

// Hands each complete JSON line of the output to `on`, once.
class LineWatcher {
 public:
  explicit LineWatcher(std::function<void(const json&, pid_t)> on) : on_(std::move(on)) {}
  void operator()(const std::string& out, pid_t pid) {
    for (std::size_t nl; (nl = out.find('\n', seen_)) != std::string::npos; seen_ = nl + 1) {
      on_(json::parse(out.substr(seen_, nl - seen_)), pid);
    }
  }

 private:
  std::function<void(const json&, pid_t)> on_;
  std::size_t seen_ = 0;
};

// Sends `signo` to the station once `units` ports are programming; `sent`
// says whether it did.
LineWatcher SignalOnceProgramming(std::size_t units, int signo, bool& sent) {
  auto programming = std::make_shared<std::set<std::string>>();
  return LineWatcher([=, &sent](const json& o, pid_t pid) {
    if (o["type"] == "event" && o["event"] == "progress") programming->insert(o["station_port"]);
    if (!sent && programming->size() == units) {
      kill(pid, signo);
      sent = true;
    }
  });
}

bool IsProgressOf(const json& o, const std::string& port) {
  return o["type"] == "event" && o["event"] == "progress" && o["station_port"] == port;
}

class Station : public Cli {
 protected:
  fs::path Db() const { return File("records.db"); }

  // A controller linked as COM `link`.
  std::unique_ptr<SimProcess> StartUnit(int link, std::vector<std::string> args) {
    args.insert(args.end(), {"--link", std::to_string(link), "--quiet"});
    return StartSim(args);
  }

  // Code 2's sample with all but its first eight blocks erased, so that a
  // unit takes about two seconds on the wire.
  fs::path MakeShortImage() {
    const fs::path path = MakeImage(2, "code2.vkr");
    auto bytes = ReadFileBytes(path);
    std::fill(bytes.begin() + 0x200 + 0x80, bytes.begin() + 0x4000, 0xFF);
    WriteFileBytes(path, bytes);
    return path;
  }

  // From coreutils, apart from the loader's own digest.
  std::string Sha256(const fs::path& path) {
    const RunResult r = RunProgram({"/usr/bin/sha256sum", path.string()}, Env());
    return r.out.substr(0, 64);
  }

  std::vector<json> Records(std::vector<std::string> args = {}) {
    args.insert(args.begin(), {"records", "--records", Db().string(), "--json"});
    const RunResult r = Loader(args);
    EXPECT_EQ(r.status, 0) << r.err;
    // The rows, without the result object that ends them.
    std::vector<json> rows = JsonLines(r.out);
    EXPECT_FALSE(rows.empty());
    if (rows.empty()) return rows;
    EXPECT_EQ(rows.back()["type"], "result");
    EXPECT_EQ(rows.back()["count"], rows.size() - 1);
    rows.pop_back();
    return rows;
  }

  // A controller linked as COM `link` that logs what it is told (an abort
  // among it) to `log`.
  std::unique_ptr<SimProcess> StartLoggedUnit(int link, std::vector<std::string> args,
                                              const fs::path& log) {
    args.insert(args.end(), {"--link", std::to_string(link)});
    return std::make_unique<SimProcess>(kSim, args, Env(), log);
  }

  // Port lock files left in the test's lock folder.
  std::vector<std::string> Locks() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(Config() / "locks")) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Holds the records file locked, as another program would, until it goes.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& db) {
    if (sqlite3_open(db.c_str(), &db_) != SQLITE_OK) return;
    sqlite3_busy_timeout(db_, 10000);
    held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~LockHolder() {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  bool Held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

// Four controllers at once, one of which rejects a block: three updated and
// programmed, one failed, and four rows that say so with the file's digest.
TEST_F(Station, FourPortsAtOnceEachRecorded) {
  const fs::path image = MakeShortImage();
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (int n = 1; n <= 4; ++n) {
    std::vector<std::string> args{"--code", "2", "--image-out",
                                  File("mcu" + std::to_string(n) + ".bin").string()};
    if (n == 3) args.insert(args.end(), {"--fault", "badsum:block=3"});
    sims.push_back(StartUnit(n, args));
  }
  const RunResult r =
      Loader({"--json", "station", image.string(), "--port", "COM1", "--port", "COM2", "--port",
              "com3", "--port", "COM4", "--records", Db().string()});
  EXPECT_EQ(r.status, 1) << r.err;
  // Each worker's texts under its port: the window's last text of each.
  std::map<std::string, std::vector<std::string>> texts;
  std::istringstream err(r.err);
  for (std::string line; std::getline(err, line);) {
    const auto colon = line.find(": ");
    ASSERT_NE(colon, std::string::npos) << line;
    texts[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  for (const char* port : {"COM1", "COM2", "COM4"}) {
    EXPECT_EQ(texts[port], std::vector<std::string>{kComplete}) << port;
  }
  EXPECT_NE(std::find(texts["COM3"].begin(), texts["COM3"].end(), kFailed), texts["COM3"].end())
      << r.err;

  const auto objects = JsonLines(r.out);
  for (const auto& o : objects) {
    if (o.value("command", "") != "station") {
      EXPECT_TRUE(o.contains("station_port")) << o;
    }
  }
  std::map<std::string, std::string> outcomes;
  for (const auto& result : UnitResults(objects)) {
    outcomes[result["station_port"]] = result["outcome"];
  }
  const std::map<std::string, std::string> expected{{"COM1", "updated"},
                                                    {"COM2", "updated"},
                                                    {"COM3", "transfer_failed_checksum"},
                                                    {"COM4", "updated"}};
  EXPECT_EQ(outcomes, expected);
  ASSERT_FALSE(objects.empty());
  const json& summary = StationResult(objects);
  EXPECT_EQ(summary["type"], "result");
  EXPECT_EQ(summary["outcome"], "units_failed");
  EXPECT_EQ(summary["succeeded"], 3);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["exit_status"], 1);
  // The station's own run: from before its first unit to after its last,
  // with the file it flashed.
  EXPECT_EQ(summary["file"]["path"], image.string());
  EXPECT_EQ(summary["file"]["sha256"], Sha256(image));
  std::vector<double> unitSeconds;
  for (const auto& result : UnitResults(objects)) {
    EXPECT_LE(summary["started"].get<std::string>(), result["started"].get<std::string>())
        << result;
    unitSeconds.push_back(result["duration_s"]);
  }
  EXPECT_GE(summary["duration_s"].get<double>(),
            *std::max_element(unitSeconds.begin(), unitSeconds.end()));

  const auto want = sim::ExpectedImage(ReadFileBytes(image), 2);
  for (int n : {1, 2, 4}) {
    EXPECT_EQ(ReadFileBytes(File("mcu" + std::to_string(n) + ".bin")), want) << "COM" << n;
  }
  EXPECT_FALSE(fs::exists(File("mcu3.bin")));

  const auto records = Records();
  ASSERT_EQ(records.size(), 4u);
  std::map<std::string, std::string> recorded;
  for (const auto& rec : records) {
    recorded[rec["port"]] = rec["outcome"];
    EXPECT_EQ(rec["file"]["sha256"], Sha256(image)) << rec;
    EXPECT_EQ(rec["id"].get<std::string>().size(), 36u) << rec;
    EXPECT_EQ(rec["controller_code"], 2) << rec;
    EXPECT_EQ(rec["mcu_count"], 1) << rec;
    EXPECT_TRUE(rec["device_path"].is_string()) << rec;
    EXPECT_FALSE(rec["host"].get<std::string>().empty());
  }
  EXPECT_EQ(recorded, expected);
  EXPECT_EQ(Records({"--port", "com3"}).size(), 1u);
  EXPECT_EQ(Records({"--since", "2999-01-01"}).size(), 0u);

  const RunResult csv = Loader({"records", "--records", Db().string(), "--csv"});
  EXPECT_EQ(csv.status, 0);
  std::istringstream lines(csv.out);
  std::string header;
  std::getline(lines, header);
  EXPECT_TRUE(header.starts_with("id,started,host,port,device_path,usb_serial,")) << header;
  int rows = 0;
  for (std::string line; std::getline(lines, line); ++rows) {
    EXPECT_NE(line.find("," + Sha256(image) + ","), std::string::npos) << line;
  }
  EXPECT_EQ(rows, 4);
}

// --loop, unit after unit on one port: the first is flashed and removed
// (its simulator stops, so the port goes away); the second is unplugged
// mid-transfer, fails, and the port waits again; the third is flashed.
TEST_F(Station, LoopFlashesEachNewUnit) {
  const fs::path image = MakeShortImage();
  auto sim = StartUnit(1, {"--code", "2", "--image-out", File("unit1.bin").string()});
  RunOptions options;
  options.limit = std::chrono::seconds(45);
  int results = 0;
  bool sent = false;
  options.onOutput = LineWatcher([&](const json& o, pid_t pid) {
    const bool waiting = o["type"] == "station_state" && o["state"] == "waiting_for_unit";
    if (o["type"] == "result") {
      if (++results == 1) sim.reset();  // the operator takes the unit off
    } else if (waiting && results == 1) {
      sim = StartUnit(1, {"--code", "2", "--reply-delay", "100000"});  // slow enough to cut
    } else if (sim && results == 1 && IsProgressOf(o, "COM1") && o["percent"] >= 10) {
      sim.reset();  // unplugged mid-transfer
    } else if (waiting && results == 2) {
      sim = StartUnit(1, {"--code", "2", "--image-out", File("unit3.bin").string()});
    } else if (o["type"] == "station_state" && o["state"] == "remove_unit" && results == 3 &&
               !sent) {
      kill(pid, SIGINT);
      sent = true;
    }
  });
  const RunResult r = Loader(
      {"--json", "station", image.string(), "--port", "COM1", "--loop", "--records", Db().string()},
      options);
  ASSERT_TRUE(sent) << r.out << r.err;
  EXPECT_EQ(r.status, 130);
  const auto objects = JsonLines(r.out);
  const auto units = UnitResults(objects);
  ASSERT_EQ(units.size(), 3u) << r.out;
  EXPECT_EQ(units[0]["outcome"], "updated");
  EXPECT_TRUE(units[1]["outcome"].get<std::string>().starts_with("transfer_failed")) << units[1];
  EXPECT_EQ(units[2]["outcome"], "updated");
  const auto want = sim::ExpectedImage(ReadFileBytes(image), 2);
  EXPECT_EQ(ReadFileBytes(File("unit1.bin")), want);
  EXPECT_EQ(ReadFileBytes(File("unit3.bin")), want);
  EXPECT_EQ(StationResult(objects)["ports"][0]["succeeded"], 2);
  EXPECT_EQ(StationResult(objects)["ports"][0]["failed"], 1);
  const auto records = Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[1]["outcome"], units[1]["outcome"]);
}

// Ctrl-C to the station while four transfers run: each worker sends the
// abort, says to cycle power, and the station ends with 130.
TEST_F(Station, InterruptEndsEveryTransfer) {
  const fs::path image = MakeImage(9, "code9.vkr");  // 0.2 s a block
  std::vector<std::unique_ptr<SimProcess>> sims;
  std::vector<std::string> args{"--json", "station", image.string(), "--no-records"};
  for (int n = 1; n <= 4; ++n) {
    sims.push_back(
        StartUnit(n, {"--code", "9", "--image-out", File("mcu" + std::to_string(n)).string()}));
    args.insert(args.end(), {"--port", "COM" + std::to_string(n)});
  }
  RunOptions options;
  options.limit = std::chrono::seconds(30);
  bool sent = false;
  options.onOutput = SignalOnceProgramming(4, SIGINT, sent);
  const RunResult r = Loader(args, options);
  ASSERT_TRUE(sent) << r.out << r.err;
  EXPECT_EQ(r.status, 130);
  for (int n = 1; n <= 4; ++n) {
    EXPECT_NE(r.err.find("COM" + std::to_string(n) + ": " + kInterrupted), std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(File("mcu" + std::to_string(n))));
  }
  const auto results = UnitResults(JsonLines(r.out));
  ASSERT_EQ(results.size(), 4u);
  for (const auto& result : results) EXPECT_EQ(result["outcome"], "cancelled") << result;
}

// The station stopped by a signal while two transfers run, or killed: each
// worker still sends its abort request, removes its port's lock and
// completes its unit's row as cancelled.
TEST_F(Station, StoppedOrKilledStationEndsEveryTransfer) {
  const fs::path image = MakeImage(9, "code9.vkr");  // 0.2 s a block
  struct Case {
    int signo;
    int status;
  };
  for (const Case c : {Case{SIGTERM, 143}, Case{SIGHUP, 129}, Case{SIGKILL, 137}}) {
    SCOPED_TRACE(strsignal(c.signo));
    fs::remove(Db());
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<fs::path> logs;
    for (int n = 1; n <= 2; ++n) {
      logs.push_back(File("unit" + std::to_string(n) + "-" + std::to_string(c.signo) + ".log"));
      sims.push_back(StartLoggedUnit(n, {"--code", "9"}, logs.back()));
    }
    RunOptions options;
    options.limit = std::chrono::seconds(60);
    bool sent = false;
    options.onOutput = SignalOnceProgramming(2, c.signo, sent);
    const RunResult r = Loader({"--json", "station", image.string(), "--port", "COM1", "--port",
                                "COM2", "--records", Db().string()},
                               options);
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    // A killed station's workers stop by themselves, after it has gone.
    for (const auto& log : logs) {
      EXPECT_TRUE(
          WaitUntil([&] { return ReadText(log).find("MCU 1 aborted") != std::string::npos; },
                    std::chrono::seconds(10)))
          << log << ": " << ReadText(log);
    }
    EXPECT_TRUE(WaitUntil([&] { return Locks().empty(); }, std::chrono::seconds(10)))
        << Locks().front();
    std::vector<json> rows;
    EXPECT_TRUE(WaitUntil(
        [&] {
          rows = Records();
          return rows.size() == 2 && rows[0]["outcome"] == "cancelled" &&
                 rows[1]["outcome"] == "cancelled";
        },
        std::chrono::seconds(10)))
        << json(rows).dump();
    if (c.signo != SIGKILL) {
      const auto results = UnitResults(JsonLines(r.out));
      ASSERT_EQ(results.size(), 2u) << r.out;
      for (const auto& result : results) EXPECT_EQ(result["outcome"], "cancelled") << result;
    }
  }
}

// A reader of the station's JSON Lines that goes away (`| head -c 300`
// early on, or once the transfers run) stops the station as Ctrl-C does:
// no worker dies of a broken pipe, none leaves its lock, and a controller
// being programmed gets its abort request.
TEST_F(Station, ReaderThatGoesStopsTheStation) {
  const fs::path image = MakeImage(9, "code9.vkr");  // 0.2 s a block
  struct Case {
    const char* reader;
    bool programming;  // the reader goes once both ports program
  };
  for (const Case c : {Case{"head -c 300 >/dev/null", false},
                       Case{"grep -m 1 -q '\"event\":\"progress\"'", true}}) {
    SCOPED_TRACE(c.reader);
    fs::remove(Db());
    std::vector<std::unique_ptr<SimProcess>> sims;
    std::vector<fs::path> logs;
    for (int n = 1; n <= 2; ++n) {
      logs.push_back(
          File("unit" + std::to_string(n) + "-" + std::to_string(c.programming) + ".log"));
      sims.push_back(StartLoggedUnit(n, {"--code", "9"}, logs.back()));
    }
    const fs::path status = File("status");
    fs::remove(status);
    RunOptions options;
    options.limit = std::chrono::seconds(60);
    const RunResult r =
        RunProgram({"/bin/sh", "-c", "{ \"$@\"; echo $? >" + status.string() + "; } | " + c.reader,
                    "sh", kLoader, "--json", "station", image.string(), "--port", "COM1", "--port",
                    "COM2", "--records", Db().string()},
                   Env(), options);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(ReadText(status), std::to_string(128 + SIGPIPE) + "\n") << r.err;
    EXPECT_EQ(r.err.find("not recorded"), std::string::npos) << r.err;
    EXPECT_TRUE(Locks().empty()) << Locks().front();
    const auto rows = Records();
    for (const auto& row : rows) EXPECT_EQ(row["outcome"], "cancelled") << row;
    if (c.programming) {
      EXPECT_EQ(rows.size(), 2u);
      for (const auto& log : logs) {
        EXPECT_TRUE(
            WaitUntil([&] { return ReadText(log).find("MCU 1 aborted") != std::string::npos; },
                      std::chrono::seconds(10)))
            << log << ": " << ReadText(log);
      }
    }
  }
}

// Piped without --json, as into a log: plain lines, a state change or a
// unit's result each, and the count at the end.
TEST_F(Station, LogGetsALinePerChange) {
  const fs::path image = MakeShortImage();
  auto good = StartUnit(1, {"--code", "2"});
  auto bad = StartUnit(2, {"--code", "2", "--fault", "badsum:block=3"});
  const RunResult r =
      Loader({"station", image.string(), "-p", "COM1", "-p", "COM2", "--no-records"});
  EXPECT_EQ(r.status, 1) << r.err;
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "1 updated, 1 failed");
  const auto index = [&](const std::string& start) {
    const auto at = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return l.starts_with(start); });
    return at == lines.end() ? -1 : static_cast<int>(at - lines.begin());
  };
  for (const char* port : {"COM1", "COM2"}) {
    const std::string p = port;
    EXPECT_GE(index(p + ": connecting"), 0) << r.out;
    EXPECT_GT(index(p + ": programming"), index(p + ": connecting")) << r.out;
  }
  EXPECT_GT(index("COM1: unit 1 updated in "), index("COM1: programming")) << r.out;
  EXPECT_GT(index("COM2: unit 1 failed after "), index("COM2: programming")) << r.out;
  EXPECT_NE(r.out.find(": " + kFailed + "\n"), std::string::npos) << r.out;
  // Each change once: no line repeats, and none is JSON.
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()).size(), lines.size()) << r.out;
  EXPECT_EQ(r.out.find('{'), std::string::npos) << r.out;
}

// A port whose controller goes away mid-transfer fails within 2 s; the
// other port goes on to the end.
TEST_F(Station, VanishedPortFailsAloneAndQuickly) {
  const fs::path image = MakeShortImage();
  auto gone = StartUnit(1, {"--code", "2", "--reply-delay", "100000"});  // slow enough to cut
  auto stays = StartUnit(2, {"--code", "2", "--image-out", File("mcu2.bin").string()});
  RunOptions options;
  options.limit = std::chrono::seconds(30);
  Clock::time_point killed{};
  Clock::time_point reported{};
  options.onOutput = LineWatcher([&](const json& o, pid_t) {
    if (gone && IsProgressOf(o, "COM1") && o["percent"] >= 10) {
      gone.reset();
      killed = Clock::now();
    } else if (!gone && o["type"] == "result" && o.value("station_port", "") == "COM1") {
      reported = Clock::now();
    }
  });
  const RunResult r = Loader(
      {"--json", "station", image.string(), "--port", "COM1", "--port", "COM2", "--no-records"},
      options);
  ASSERT_NE(killed, Clock::time_point{}) << r.out;
  ASSERT_NE(reported, Clock::time_point{}) << r.out;
  EXPECT_LT(reported - killed, std::chrono::seconds(2));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("COM1: " + kFailed), std::string::npos) << r.err;
  EXPECT_EQ(ReadFileBytes(File("mcu2.bin")), sim::ExpectedImage(ReadFileBytes(image), 2));
}

// On a terminal: the table redrawn in place, a row per port.
TEST_F(Station, TerminalShowsTheLiveTable) {
  const fs::path image = MakeShortImage();
  auto one = StartUnit(1, {"--code", "2"});
  auto two = StartUnit(2, {"--code", "2"});
  RunOptions terminal;
  terminal.terminal = true;
  const std::vector<std::string> args{"station", image.string(), "--port",      "COM1",
                                      "--port",  "COM2",         "--no-records"};
  const RunResult r = Loader(args, terminal);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\x1b[3A"), std::string::npos) << "no redraw";
  // The last frame: the header, a row per port, the count.
  const auto last = Lines(r.out.substr(r.out.rfind("PORT")));
  ASSERT_EQ(last.size(), 4u) << r.out;
  for (std::size_t i : {1u, 2u}) {
    EXPECT_TRUE(std::regex_search(
        last[i], std::regex("^COM" + std::to_string(i) + " +updated +1 of 1 +100 .*" + kComplete)))
        << last[i];
  }
  EXPECT_TRUE(last[3].starts_with("2 updated, 0 failed")) << last[3];

  // --json asks for the JSON Lines on a terminal too.
  auto json_args = args;
  json_args.insert(json_args.begin(), "--json");
  const RunResult j = Loader(json_args, terminal);
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(StationResult(JsonLines(j.out))["type"], "result");
}

// On a terminal 100 columns wide no unit's text is cut: the other columns
// narrow (a long port name keeps its end), a long text wraps, and no line is
// wider than the terminal.
TEST_F(Station, NarrowTerminalCutsNoUnitsText) {
  const fs::path image = MakeShortImage();
  auto one = StartUnit(1, {"--code", "2"});
  auto two = StartUnit(2, {"--code", "2", "--fault", "badsum:block=3"});
  const std::string longName = (Config() / "velkor-loader" / "ports" / "com2").string();
  RunOptions terminal;
  terminal.terminal = true;
  terminal.columns = 100;
  const RunResult r = Loader(
      {"station", image.string(), "--port", "COM1", "--port", longName, "--no-records"}, terminal);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const std::string frame = r.out.substr(r.out.rfind("PORT"));
  for (std::string line : Lines(frame)) {
    if (line.ends_with('\r')) line.pop_back();
    EXPECT_LE(line.size(), 99u) << line;
  }
  // Blanks collapsed, a wrapped text reads on over its lines' indentation.
  const auto words = [](const std::string& text) {
    std::istringstream in(text);
    std::string all;
    for (std::string word; in >> word;) all += word + " ";
    return all;
  };
  EXPECT_NE(words(frame).find(words(kComplete)), std::string::npos) << frame;
  EXPECT_NE(words(frame).find(words(kFailed)), std::string::npos) << frame;
  // The port name keeps its end, and every row its counts.
  EXPECT_NE(frame.find("/com2 "), std::string::npos) << frame;
  EXPECT_TRUE(std::regex_search(frame, std::regex(R"(1 of 1 +100 +[0-9.]+ s +1 +0 )"))) << frame;
  EXPECT_TRUE(std::regex_search(frame, std::regex(R"(1 of 1 +[0-9]+ +[0-9.]+ s +0 +1 )"))) << frame;
}

// A table taller than its terminal: every frame fits the screen, so that
// each redraw goes back over all of it; the port with a unit is shown, and
// one line counts the waiting ports left out.
TEST_F(Station, ShortTerminalShowsTheUnitsAndCountsTheRest) {
  const fs::path image = MakeShortImage();
  auto unit = StartUnit(1, {"--code", "2"});
  std::vector<std::string> args{"station",      image.string(), "--loop",
                                "--no-records", "--port",       "COM1"};
  for (int n = 2; n <= 10; ++n) {
    Link(n, File("gone" + std::to_string(n)));
    args.insert(args.end(), {"--port", "COM" + std::to_string(n)});
  }
  RunOptions terminal;
  terminal.terminal = true;
  terminal.lines = 6;
  terminal.columns = 120;  // a row on one line
  terminal.limit = std::chrono::seconds(30);
  bool sent = false;
  terminal.onOutput = [&sent](const std::string& out, pid_t pid) {
    if (!sent && out.find("updated, remove unit") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  };
  const RunResult r = Loader(args, terminal);
  ASSERT_TRUE(sent) << r.out;
  const std::regex up("\x1b\\[([0-9]+)A");
  int redraws = 0;
  for (auto m = std::sregex_iterator(r.out.begin(), r.out.end(), up); m != std::sregex_iterator();
       ++m, ++redraws) {
    EXPECT_LE(std::stoi((*m)[1]), 5) << r.out;
  }
  EXPECT_GT(redraws, 0) << "no redraw";
  // The frame that showed the unit done.
  const std::size_t done = r.out.find("updated, remove unit");
  const std::size_t start = r.out.rfind("PORT", done);
  std::vector<std::string> frame = Lines(r.out.substr(start, r.out.find("\x1b[", done) - start));
  for (auto& line : frame) {
    if (line.ends_with('\r')) line.pop_back();
  }
  ASSERT_EQ(frame.size(), 5u) << r.out;
  EXPECT_TRUE(frame[1].starts_with("COM1 ")) << frame[1];
  EXPECT_TRUE(
      std::regex_match(frame[4], std::regex(R"(\.\.\. 7 more ports: 7 waiting for a unit)")))
      << frame[4];
}

// A records file that another program holds locked beyond the busy wait:
// a unit is flashed only once its started row is written, so with the lock
// taken before the start the unit is not touched; taken while it is
// programmed, the unit is done but its row stays started. Either way the
// port's next unit is not started (the station ends by itself although it
// loops), and the summary and the exit status count the unit not recorded.
TEST_F(Station, UnwritableRecordStopsThePort) {
  const fs::path image = MakeShortImage();
  {
    auto sim = StartUnit(1, {"--code", "2"});
    ASSERT_EQ(
        Loader({"station", image.string(), "--port", "COM1", "--records", Db().string()}).status,
        0);  // the first unit makes the file
  }
  struct Case {
    bool lockedFromStart;
    const char* outcome;
    bool flashed;
    const char* rowOutcome;  // of this unit's row, or none
  };
  for (const Case c :
       {Case{true, "not_recorded", false, nullptr}, Case{false, "updated", true, "interrupted"}}) {
    SCOPED_TRACE(c.lockedFromStart ? "locked from the start" : "locked while programming");
    const fs::path written = File(c.flashed ? "flashed.bin" : "untouched.bin");
    auto sim = StartUnit(1, {"--code", "2", "--image-out", written.string()});
    std::unique_ptr<LockHolder> lock;
    if (c.lockedFromStart) lock = std::make_unique<LockHolder>(Db());
    RunOptions options;
    options.limit = std::chrono::seconds(40);
    options.onOutput = LineWatcher([&](const json& o, pid_t) {
      if (!lock && IsProgressOf(o, "COM1")) lock = std::make_unique<LockHolder>(Db());
    });
    const RunResult r = Loader({"--json", "station", image.string(), "--port", "COM1", "--loop",
                                "--records", Db().string()},
                               options);
    ASSERT_TRUE(lock && lock->Held());
    lock.reset();

    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("COM1: velkor-loader: records: not recorded: " + Db().string() +
                         ": database is locked"),
              std::string::npos)
        << r.err;
    const auto objects = JsonLines(r.out);
    const auto results = UnitResults(objects);
    ASSERT_EQ(results.size(), 1u) << r.out;
    EXPECT_EQ(results[0]["outcome"], c.outcome);
    EXPECT_EQ(results[0]["recorded"], false);
    const json& summary = objects.back();
    EXPECT_EQ(summary["type"], "result");
    EXPECT_EQ(summary["command"], "station");
    EXPECT_EQ(summary["not_recorded"], 1);
    EXPECT_EQ(summary["ports"][0]["not_recorded"], 1);
    EXPECT_EQ(summary["succeeded"], c.flashed ? 1 : 0);
    EXPECT_EQ(summary["exit_status"], 1);
    EXPECT_EQ(fs::exists(written), c.flashed);

    const auto records = Records();
    ASSERT_EQ(records.size(), c.rowOutcome ? 2u : 1u);
    if (c.rowOutcome) {
      EXPECT_EQ(records[1]["outcome"], c.rowOutcome);
      EXPECT_EQ(records[1]["port"], "COM1");
      EXPECT_EQ(records[1]["file"]["sha256"], Sha256(image));
    }
  }

  // A plain update with the lock taken before it starts: the controller is
  // never told to program, since the started row comes first.
  const fs::path received = File("received.bin");
  auto sim = StartUnit(1, {"--code", "2", "--received-out", received.string()});
  LockHolder lock(Db());
  ASSERT_TRUE(lock.Held());
  const RunResult r =
      Loader({"update", image.string(), "--port", "COM1", "--records", Db().string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("not recorded: " + Db().string() + ": database is locked"),
            std::string::npos)
      << r.err;
  const std::string told = ReadText(received);
  EXPECT_NE(told.find(proto::kIdentify), std::string::npos) << "the controller was not found";
  EXPECT_EQ(told.find(proto::ProgramRequest(1)), std::string::npos);
}

// Killed without warning during the transfer, an update leaves its started
// row, which `records` shows as interrupted, with the file and the port.
TEST_F(Station, KilledUpdateLeavesItsStartedRow) {
  const fs::path image = MakeImage(9, "code9.vkr");  // 0.2 s a block
  auto sim = StartUnit(1, {"--code", "9"});
  RunOptions options;
  options.limit = std::chrono::seconds(60);
  bool killed = false;
  options.onOutput = LineWatcher([&](const json& o, pid_t pid) {
    if (!killed && o["type"] == "event" && o["event"] == "progress") {
      kill(pid, SIGKILL);
      killed = true;
    }
  });
  const RunResult r = Loader(
      {"--json", "update", image.string(), "--port", "COM1", "--records", Db().string()}, options);
  ASSERT_TRUE(killed) << r.out << r.err;
  EXPECT_EQ(r.status, 128 + SIGKILL);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "interrupted");
  EXPECT_EQ(records[0]["port"], "COM1");
  EXPECT_EQ(records[0]["file"]["path"], image.string());
  EXPECT_EQ(records[0]["file"]["sha256"], Sha256(image));
  EXPECT_EQ(records[0]["controller_code"], 9);
}

// A worker killed with SIGKILL during its transfer: the station counts the
// unit failed and completes the started row the worker left with the
// reason, adding no second row for it.
TEST_F(Station, KilledWorkerIsRecordedAsFailedWithTheReason) {
  const fs::path image = MakeImage(9, "code9.vkr");  // 0.2 s a block
  auto sim = StartUnit(1, {"--code", "9"});
  RunOptions options;
  options.limit = std::chrono::seconds(60);
  bool killed = false;
  options.onOutput = LineWatcher([&](const json& o, pid_t pid) {
    if (killed || !IsProgressOf(o, "COM1")) return;
    const std::string station = std::to_string(pid);
    std::istringstream children(ReadText("/proc/" + station + "/task/" + station + "/children"));
    pid_t worker = 0;
    if (children >> worker) killed = kill(worker, SIGKILL) == 0;
  });
  const RunResult r = Loader(
      {"--json", "station", image.string(), "--port", "COM1", "--records", Db().string()}, options);
  ASSERT_TRUE(killed) << r.out << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  const auto objects = JsonLines(r.out);
  EXPECT_EQ(StationResult(objects)["failed"], 1);
  EXPECT_EQ(StationResult(objects)["not_recorded"], 0);
  const auto units = UnitResults(objects);
  ASSERT_EQ(units.size(), 1u);
  EXPECT_EQ(units[0]["outcome"], "error");
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "error");
  EXPECT_EQ(records[0]["message"], "The update ended without a result (exit status 137).");
  EXPECT_EQ(records[0]["file"]["sha256"], Sha256(image));
  EXPECT_EQ(records[0]["controller_code"], 9);
}

// A disk that is full already (the file may not grow) is found by the check
// before the start, although a small row might still fit: nothing is
// flashed, and the error names the file.
TEST_F(Station, FullDiskIsRefusedBeforeTheStart) {
  const fs::path image = MakeShortImage();
  auto sim = StartUnit(1, {"--code", "2", "--image-out", File("mcu.bin").string()});
  // Build the file as a first unit would, then take its free pages away.
  {
    auto first = StartUnit(2, {"--code", "2"});
    ASSERT_EQ(
        Loader({"station", image.string(), "--port", "COM2", "--records", Db().string()}).status,
        0);
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  const std::string size = std::to_string(fs::file_size(Db()));
  for (const char* command : {"station", "update"}) {
    SCOPED_TRACE(command);
    // As on a full disk: a write past the file's size fails (EFBIG, the
    // signal ignored).
    const RunResult r = RunProgram(
        {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=" + size + " \"$@\"", "sh",
         kLoader, "--json", command, image.string(), "--port", "COM1", "--records", Db().string()},
        Env());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("velkor-loader: records: " + Db().string() + ": ")) << r.err;
    const auto objects = JsonLines(r.out);
    ASSERT_EQ(objects.size(), 1u) << r.out;
    EXPECT_EQ(objects[0]["command"], command);
    EXPECT_EQ(objects[0]["outcome"], "not_recorded");
    EXPECT_EQ(objects[0]["exit_status"], 2);
  }
  EXPECT_FALSE(fs::exists(File("mcu.bin")));
  EXPECT_EQ(Records().size(), 1u);
}

// A plain update keeps a record only when asked, and refuses a file it
// cannot write before the controller is touched.
TEST_F(Station, PlainUpdateRecordsWhenAsked) {
  const fs::path image = MakeShortImage();
  // The application answers, so the record carries its version.
  auto sim = StartUnit(1, {"--code", "2", "--application", "--app-version", "2.15", "--image-out",
                           File("mcu.bin").string()});
  fs::create_directory(File("folder"));
  const RunResult refused =
      Loader({"update", image.string(), "--port", "COM1", "--records", File("folder").string()});
  EXPECT_EQ(refused.status, 2);
  EXPECT_FALSE(fs::exists(File("mcu.bin")));

  const RunResult r =
      Loader({"update", image.string(), "--port", "COM1", "--records", Db().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LastLine(r.out), kComplete);
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "updated");
  EXPECT_EQ(records[0]["port"], "COM1");
  EXPECT_EQ(records[0]["file"]["sha256"], Sha256(image));
  EXPECT_EQ(records[0]["version"], "2.15.02");
  EXPECT_EQ(records[0]["file"]["path"], image.string());

  // A file that does not open still leaves a row that names it and the port.
  const RunResult missing = Loader(
      {"update", File("missing.vkr").string(), "--port", "COM1", "--records", Db().string()});
  EXPECT_EQ(missing.status, 3);
  const auto rows = Records();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1]["outcome"], "file_open_error");
  EXPECT_EQ(rows[1]["file"]["path"], File("missing.vkr").string());
  EXPECT_EQ(rows[1]["port"], "COM1");
}

// A records path that names no plain file is refused at once by every
// command, before any unit is touched: an empty name, a folder, and a FIFO,
// whose open would wait for a writer without end; also where the FIFO
// stands in the place of the file's journal, which SQLite opens by name.
TEST_F(Station, RecordsPathsThatNameNoFileAreRefused) {
  const fs::path image = MakeShortImage();
  auto sim = StartUnit(1, {"--code", "2", "--image-out", File("mcu.bin").string()});
  const fs::path folder = File("folder");
  const fs::path fifo = File("fifo");
  const fs::path journaled = File("journaled.db");
  fs::create_directory(folder);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
  std::ofstream(journaled.string()).close();
  ASSERT_EQ(mkfifo((journaled.string() + "-journal").c_str(), 0600), 0) << std::strerror(errno);
  struct Case {
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"", "--records: no file name"},
      {folder.string(), folder.string() + ": is a folder"},
      {fifo.string(), fifo.string() + ": is not a plain file"},
      {journaled.string(), journaled.string() + "-journal: is not a plain file"},
  };
  const std::vector<std::vector<std::string>> commands{
      {"update", image.string(), "--port", "COM1"},
      {"station", image.string(), "--port", "COM1"},
      {"records"},
      {"records", "--pending"},
      {"--json", "records"},
  };
  RunOptions bounded;
  bounded.limit = std::chrono::seconds(10);
  for (const Case& c : cases) {
    for (auto args : commands) {
      args.insert(args.end(), {"--records", c.path});
      SCOPED_TRACE(args[0] + " " + args[1] + " --records '" + c.path + "'");
      const RunResult r = Loader(args, bounded);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(fs::exists(File("mcu.bin")));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

// A unit flashed whose row could not be completed (another process holds
// the file from the first block on) ends with status 1, and says so.
TEST_F(Station, PlainUpdateWhoseRowIsNotWrittenFails) {
  const fs::path image = MakeShortImage();
  auto sim = StartUnit(1, {"--code", "2", "--image-out", File("mcu.bin").string()});
  std::unique_ptr<LockHolder> lock;
  RunOptions options;
  options.limit = std::chrono::seconds(40);
  options.onOutput = LineWatcher([&](const json& o, pid_t) {
    if (!lock && o["type"] == "event" && o["event"] == "progress") {
      lock = std::make_unique<LockHolder>(Db());
    }
  });
  const RunResult r = Loader(
      {"--json", "update", image.string(), "--port", "COM1", "--records", Db().string()}, options);
  ASSERT_TRUE(lock && lock->Held());
  lock.reset();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(
      r.err.find("velkor-loader: records: not recorded: " + Db().string() + ": database is locked"),
      std::string::npos)
      << r.err;
  const auto results = OfType(JsonLines(r.out), "result");
  ASSERT_EQ(results.size(), 1u) << r.out;
  EXPECT_EQ(results[0]["outcome"], "updated");
  EXPECT_EQ(results[0]["recorded"], false);
  EXPECT_EQ(results[0]["exit_status"], 1);
  EXPECT_TRUE(fs::exists(File("mcu.bin")));
  // The row started before the first block is left so.
  const auto records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["outcome"], "interrupted");
}

// A records file of a newer schema (here with a column renamed) is refused
// by every command with both schema versions, before any unit is touched.
TEST_F(Station, NewerRecordsFileIsNamedByItsVersion) {
  const fs::path image = MakeShortImage();
  auto sim = StartUnit(1, {"--code", "2", "--image-out", File("mcu.bin").string()});
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE schema_version (version INTEGER NOT NULL);"
                           "INSERT INTO schema_version VALUES (5);"
                           "CREATE TABLE updates (id INTEGER PRIMARY KEY, started_utc TEXT);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  const std::vector<std::vector<std::string>> commands{
      {"records"},
      {"records", "--csv", "--since", "2026-12-21"},
      {"update", image.string(), "--port", "COM1"},
      {"station", image.string(), "--port", "COM1"},
  };
  for (auto args : commands) {
    args.insert(args.end(), {"--records", Db().string()});
    const RunResult r = Loader(args);
    SCOPED_TRACE(args[0]);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(Db().string() + ": records of schema version 5"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("schema version 4"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("no such column"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(File("mcu.bin")));
}

// Refused before any worker starts: nothing on stdout, no controller touched.
TEST_F(Station, BadInputIsAUsageError) {
  const fs::path image = MakeShortImage();
  // The application answers, so the record carries its version.
  auto sim = StartUnit(1, {"--code", "2", "--application", "--app-version", "2.15", "--image-out",
                           File("mcu.bin").string()});
  fs::create_directory(File("folder"));
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{}, "--port missing: a port to flash on"},
      {{"--port", "COM1", "--port", "com1"}, "--port: COM1 is given twice"},
      {{"--port", "COM1", "--port", "7"}, "--port: not a port: '7'"},
      {{"--port", "COM1", "--records", File("folder").string()}, "records: "},
      {{"--port", "COM1", "--records", File("no/such/dir.db").string()}, "records: "},
  };
  for (const Case& c : cases) {
    auto args = c.args;
    args.insert(args.begin(), {"station", image.string()});
    const RunResult r = Loader(args);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("velkor-loader: " + c.error)) << r.err;
    // With --json, the one result object says so, as for an update.
    args.insert(args.begin(), "--json");
    const RunResult j = Loader(args);
    EXPECT_EQ(j.status, 2) << c.error;
    const auto objects = JsonLines(j.out);
    ASSERT_EQ(objects.size(), 1u) << j.out;
    EXPECT_EQ(objects[0]["type"], "result");
    EXPECT_EQ(objects[0]["command"], "station");
    EXPECT_EQ(objects[0]["exit_status"], 2);
    EXPECT_TRUE(objects[0]["message"].get<std::string>().starts_with(c.error)) << objects[0];
  }
  EXPECT_FALSE(fs::exists(File("mcu.bin")));

  // Dates and times that do not exist are refused by name.
  for (const char* since : {"", "2026-02-30", "2026-12-21T25:00", "2026-13-01"}) {
    const RunResult r = Loader({"records", "--records", Db().string(), "--since", since});
    EXPECT_EQ(r.status, 2) << since;
    EXPECT_NE(r.err.find(std::string("--since: ") + "not a date or time"), std::string::npos)
        << r.err;
    // The text as given, quoted, so that an empty one shows.
    EXPECT_TRUE(r.err.ends_with(std::string(": '") + since + "'\n")) << r.err;
  }
}

}  // namespace
}  // namespace velkor::stationtest
