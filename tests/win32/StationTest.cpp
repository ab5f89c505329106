// velkor-loader.exe station and records under Wine, against the simulators
// of with-sims.sh (LoaderRun.hpp); and the station engine with the Win32
// runner in this process, stopped as Ctrl-C stops it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "LoaderRun.hpp"
#include "Records.hpp"
#include "Station.hpp"
#include "Win32Runner.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/Worker.hpp"
#include "velkor/testing/TempDir.hpp"
#include "velkor/testing/Wait.hpp"

#include "TestWindows.hpp"
// After <windows.h>, which it needs.
#include <tlhelp32.h>

namespace velkor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;
using namespace velkor::wintest;
namespace fs = std::filesystem;

const std::string kComplete = "Update Complete. Turn off power.";
const std::string kInterrupted =
    "Update interrupted. Cycle power to motor controller and update again.";

// The velkor-loader.exe processes that `parent` started and that still run.
std::vector<unsigned long> LoadersStartedBy(unsigned long parent) {
  std::vector<unsigned long> pids;
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    ADD_FAILURE() << "CreateToolhelp32Snapshot: error " << GetLastError();
    return pids;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (bool more = Process32FirstW(snapshot, &entry); more;
       more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == parent &&
        _wcsicmp(entry.szExeFile, L"velkor-loader.exe") == 0) {
      pids.push_back(entry.th32ProcessID);
    }
  }
  CloseHandle(snapshot);
  return pids;
}

// Each stderr line "PORT: text" under its port.
std::map<std::string, std::vector<std::string>> TextsByPort(const std::string& err) {
  std::map<std::string, std::vector<std::string>> texts;
  for (const auto& line : Lines(err)) {
    const auto colon = line.find(": ");
    if (colon == std::string::npos) {
      ADD_FAILURE() << "a text without its port: " << line;
      continue;
    }
    texts[line.substr(0, colon)].push_back(line.substr(colon + 2));
  }
  return texts;
}

// Three controllers, the second of which rejects a block: the station ends
// with 1 and says so, each unit's text under its port; no worker is left;
// the records file at its default place (under a folder name that is not
// ASCII, as a user's often is) holds the three units, read back as JSON
// Lines and as the table.
TEST(StationOnWindows, ThreeControllersOneFailingRecorded) {
  const auto coms = Coms();
  ASSERT_EQ(coms.size(), 3u) << "run through with-sims.sh with three controllers";
  const TempDir dir;
  const std::string image = ShortImage(dir);
  const fs::path appData = dir.Path() / u8"app data \u00e9";
  ASSERT_TRUE(SetEnvironmentVariableW(L"LOCALAPPDATA", appData.c_str()));

  const LoaderRun station = Loader(
      dir, {"--json", "station", image, "--port", coms[0], "--port", coms[1], "--port", coms[2]});
  EXPECT_EQ(station.status, 1u) << station.err;
  const std::map<std::string, std::string> expected{
      {coms[0], "updated"}, {coms[1], "transfer_failed_checksum"}, {coms[2], "updated"}};

  // With --json: the workers' lines tagged by port, then the station's
  // own result.
  const auto objects = JsonLines(station.out);
  ASSERT_FALSE(objects.empty());
  std::map<std::string, std::string> outcomes;
  for (const auto& o : objects) {
    if (o.value("type", "") == "result" && o.contains("station_port")) {
      outcomes[o["station_port"]] = o["outcome"];
    }
  }
  EXPECT_EQ(outcomes, expected);
  const json& summary = objects.back();
  EXPECT_EQ(summary["command"], "station") << summary;
  EXPECT_EQ(summary["outcome"], "units_failed") << summary;
  EXPECT_EQ(summary["succeeded"], 2) << summary;
  EXPECT_EQ(summary["failed"], 1) << summary;
  EXPECT_EQ(summary["exit_status"], 1) << summary;

  auto texts = TextsByPort(station.err);
  EXPECT_EQ(texts[coms[0]], std::vector<std::string>{kComplete}) << station.err;
  EXPECT_EQ(texts[coms[2]], std::vector<std::string>{kComplete}) << station.err;
  EXPECT_FALSE(texts[coms[1]].empty()) << station.err;
  EXPECT_TRUE(LoadersStartedBy(station.pid).empty());

  const auto want = sim::ExpectedImage(testing::ReadFileBytes(image), 2);
  EXPECT_EQ(testing::ReadFileBytes(SimFile(coms[0], ".bin")), want);
  EXPECT_EQ(testing::ReadFileBytes(SimFile(coms[2], ".bin")), want);
  EXPECT_FALSE(fs::exists(SimFile(coms[1], ".bin")));

  EXPECT_TRUE(fs::exists(appData / "velkor-loader" / "records.db"));
  const LoaderRun records = Loader(dir, {"records", "--json"});
  EXPECT_EQ(records.status, 0u) << records.err;
  auto rows = JsonLines(records.out);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back()["type"], "result");
  EXPECT_EQ(rows.back()["count"], 3);
  rows.pop_back();
  std::map<std::string, std::string> recorded;
  for (const auto& row : rows) {
    recorded[row["port"]] = row["outcome"];
    EXPECT_EQ(row["controller_code"], 2) << row;
    EXPECT_EQ(row["file"]["sha256"].get<std::string>().size(), 64u) << row;
  }
  EXPECT_EQ(recorded, expected);

  const LoaderRun table = Loader(dir, {"records", "--port", coms[1]});
  EXPECT_EQ(table.status, 0u) << table.err;
  EXPECT_NE(table.out.find(coms[1]), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("transfer_failed_checksum"), std::string::npos) << table.out;
  EXPECT_EQ(table.out.find(coms[0]), std::string::npos) << table.out;
}

// A records file of a newer schema is refused before any port is opened,
// by the station and by update --records alike: its path and both versions
// named, status 2, nothing flashed and the file untouched.
TEST(StationOnWindows, NewerRecordsFileRefused) {
  const auto coms = Coms();
  ASSERT_EQ(coms.size(), 1u) << "run through with-sims.sh with one controller";
  const TempDir dir;
  const std::string image = ShortImage(dir);
  const fs::path db = dir.Path() / "newer.db";
  const std::string newer = std::to_string(production::kRecordsSchemaVersion + 1);
  {
    sqlite3* handle = nullptr;
    const std::u8string name = db.u8string();
    ASSERT_EQ(sqlite3_open(reinterpret_cast<const char*>(name.c_str()), &handle), SQLITE_OK);
    const std::string sql =
        "CREATE TABLE schema_version (version INTEGER NOT NULL);"
        "INSERT INTO schema_version VALUES (" +
        newer +
        ");"
        "CREATE TABLE updates (id TEXT, later TEXT);";
    const int rc = sqlite3_exec(handle, sql.c_str(), nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    ASSERT_EQ(rc, SQLITE_OK);
  }
  const auto before = testing::ReadFileBytes(db);
  const std::vector<std::vector<std::string>> commands{
      {"station", image, "--port", coms[0], "--records", db.string()},
      {"update", image, "--port", coms[0], "--records", db.string()}};
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    const LoaderRun run = Loader(dir, args);
    EXPECT_EQ(run.status, 2u) << run.err;
    EXPECT_NE(run.err.find(db.string() + ": records of schema version " + newer), std::string::npos)
        << run.err;
    EXPECT_NE(
        run.err.find("knows schema version " + std::to_string(production::kRecordsSchemaVersion)),
        std::string::npos)
        << run.err;
    EXPECT_EQ(testing::ReadFileBytes(db), before);
  }
  EXPECT_FALSE(fs::exists(SimFile(coms[0], ".bin")));
}

// What the engine shows, kept for the test.
class Recorder : public production::StationView {
 public:
  void OnPhase(const production::PortStatus&) override {}
  void OnWorkerLine(const production::PortStatus& port, const std::string& line) override {
    if (line.find("\"event\":\"progress\"") != std::string::npos) programming.insert(port.port);
  }
  void OnText(const production::PortStatus& port, const std::string& text) override {
    texts[port.port].push_back(text);
  }
  void OnMadeResult(const production::PortStatus& port, const production::Result&) override {
    made.insert(port.port);
  }
  void OnTick(const std::vector<production::PortStatus>&) override {}
  void OnEnd(const production::StationSummary& s) override { summary = s; }
  bool Failed() const override { return false; }

  std::set<std::string> programming;
  std::set<std::string> made;
  std::map<std::string, std::vector<std::string>> texts;
  production::StationSummary summary;
};

// Ctrl-C once all three transfers run: each worker gets the stop request,
// sends its controller the abort request and ends with its "cancelled"
// result and the interruption's text; the station ends with 130, its job
// holds no process any more and none of the workers runs.
TEST(StationOnWindows, InterruptedStationLeavesNoWorker) {
  const auto coms = Coms();
  ASSERT_EQ(coms.size(), 3u) << "run through with-sims.sh with three controllers";
  const TempDir dir;
  const std::string image = dir.Write("code2.vkr", sim::MakeSampleImage(2));
  const std::string exe = LoaderExe().string();
  production::Win32Runners runners([&](const std::string& port, bool update) {
    return update ? std::vector<std::string>{exe, "-q", "update", image, "--port", port, "--json"}
                  : std::vector<std::string>{exe, "version", "--port", port};
  });
  Recorder view;
  production::StationOptions options;
  options.fileName = image;
  options.ports = coms;
  bool stopped = false;
  std::size_t running = 0;  // the workers this process had started then
  options.stopSignal = [&] {
    if (!stopped && view.programming.size() == coms.size()) {
      stopped = true;
      running = LoadersStartedBy(GetCurrentProcessId()).size();
    }
    return stopped ? SIGINT : 0;
  };
  const int status = production::RunStation(options, runners, nullptr, view);
  ASSERT_TRUE(stopped) << "the transfers did not all start";
  EXPECT_EQ(running, coms.size());
  EXPECT_EQ(status, 130);
  EXPECT_TRUE(view.summary.interrupted);
  EXPECT_TRUE(view.made.empty()) << "a worker ended without its result";
  ASSERT_EQ(view.summary.ports.size(), coms.size());
  for (const auto& port : view.summary.ports) {
    EXPECT_EQ(port.state, production::UnitState::Interrupted) << port.port;
    const auto& texts = view.texts[port.port];
    EXPECT_NE(std::find(texts.begin(), texts.end(), kInterrupted), texts.end()) << port.port;
  }
  EXPECT_TRUE(WaitUntil([&] { return runners.ProcessIds().empty(); }, 10s))
      << runners.ProcessIds().size() << " processes left in the job";
  EXPECT_TRUE(WaitUntil([] { return LoadersStartedBy(GetCurrentProcessId()).empty(); }, 10s));
  for (const auto& com : coms) {
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadText(SimFile(com, ".log")).find("MCU 1 aborted") != std::string::npos; },
        10s))
        << com << ": " << ReadText(SimFile(com, ".log"));
  }
}

// velkor-loader.exe station itself, stopped with its stop request (the
// named event a station sets for its workers) once all three transfers
// run: it passes the stop on, every unit ends "cancelled" with its abort
// request sent, the station ends with 130 and no worker of it is left.
TEST(StationOnWindows, StationStoppedByItsRequestLeavesNoWorker) {
  const auto coms = Coms();
  ASSERT_EQ(coms.size(), 3u) << "run through with-sims.sh with three controllers";
  const TempDir dir;
  const std::string image = dir.Write("code2.vkr", sim::MakeSampleImage(2));
  const fs::path errPath = dir.Path() / "stderr.txt";
  OsError error;
  auto job = win32::WorkerJob::Create(error);
  ASSERT_NE(job, nullptr) << error.text;
  std::unique_ptr<win32::Worker> station;
  {
    const HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                   CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(err, INVALID_HANDLE_VALUE);
    station = win32::Worker::Start(*job,
                                   {LoaderExe().string(), "--json", "station", image, "--port",
                                    coms[0], "--port", coms[1], "--port", coms[2], "--no-records"},
                                   error, err);
    CloseHandle(err);
  }
  ASSERT_NE(station, nullptr) << error.text;

  std::set<std::string> programming;
  std::vector<json> objects;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  const auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()),
                    0ms);
  };
  bool sent = false;
  std::size_t running = 0;
  while (station->ReadLine(line, left()) == win32::Worker::Read::Line) {
    objects.push_back(json::parse(line, nullptr, false));
    const json& o = objects.back();
    if (o.value("type", "") == "event" && o.value("event", "") == "progress") {
      programming.insert(o.value("station_port", ""));
    }
    if (!sent && programming.size() == coms.size()) {
      running = LoadersStartedBy(station->Pid()).size();
      ASSERT_TRUE(station->Interrupt());
      sent = true;
    }
  }
  ASSERT_TRUE(sent) << "the transfers did not all start";
  EXPECT_EQ(running, coms.size());
  EXPECT_EQ(station->Wait(left()), 130u);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back().value("command", ""), "station") << objects.back();
  EXPECT_EQ(objects.back().value("interrupted", false), true) << objects.back();
  std::map<std::string, std::string> outcomes;
  for (const auto& o : objects) {
    if (o.value("type", "") == "result" && o.contains("station_port")) {
      outcomes[o["station_port"]] = o["outcome"];
    }
  }
  EXPECT_EQ(outcomes, (std::map<std::string, std::string>{
                          {coms[0], "cancelled"}, {coms[1], "cancelled"}, {coms[2], "cancelled"}}));
  auto texts = TextsByPort(ReadText(errPath));
  for (const auto& com : coms) {
    EXPECT_NE(std::find(texts[com].begin(), texts[com].end(), kInterrupted), texts[com].end())
        << com;
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadText(SimFile(com, ".log")).find("MCU 1 aborted") != std::string::npos; },
        10s))
        << com << ": " << ReadText(SimFile(com, ".log"));
  }
  EXPECT_TRUE(WaitUntil([&] { return LoadersStartedBy(station->Pid()).empty(); }, 10s));
  EXPECT_TRUE(WaitUntil([&] { return job->ProcessIds().empty(); }, 10s));
}

}  // namespace
}  // namespace velkor
