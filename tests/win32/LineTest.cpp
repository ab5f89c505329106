// velkor-loader.exe station under Wine sending its records to the line's
// server: a PostgreSQL server on the Linux side that velkor-line-server
// names in VELKOR_TEST_SERVER (a URI without the password, which comes in
// VELKOR_TEST_SERVER_PASSWORD), reached over TCP on 127.0.0.1. The server's
// table is judged with this build's libpq, apart from the program under
// test. No output of any run may hold the password.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "LoaderRun.hpp"
#include "RefusingPort.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/testing/TempDir.hpp"

#include "TestWindows.hpp"
// After <windows.h>, which it needs.
#include <shlobj.h>

namespace velkor {
namespace {

using nlohmann::json;
using velkor::testing::TempDir;
using namespace velkor::wintest;
namespace fs = std::filesystem;

// A variable of this process, and so of the programs it starts, set (or
// removed, for nullopt) for the object's life.
class ScopedEnv {
 public:
  ScopedEnv(const wchar_t* name, const std::optional<std::wstring>& value) : name_(name) {
    const DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
    if (size > 0) {
      std::wstring old(size, L'\0');
      old.resize(GetEnvironmentVariableW(name, old.data(), size));
      old_ = old;
    }
    SetEnvironmentVariableW(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// libpq's own password file of this Windows user, %APPDATA% as the shell
// knows it (not the variable), for the object's life. The prefix is the
// test run's own and no other test gives libpq a password.
class UsersPassFile {
 public:
  explicit UsersPassFile(const std::string& line) {
    wchar_t folder[MAX_PATH] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder) != S_OK) return;
    const fs::path path = fs::path(folder) / "postgresql" / "pgpass.conf";
    if (fs::exists(path)) return;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << line << "\n";
    path_ = path;
  }
  ~UsersPassFile() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove(path_, ignored);
  }
  UsersPassFile(const UsersPassFile&) = delete;
  UsersPassFile& operator=(const UsersPassFile&) = delete;

  // Empty when there was one already, or no folder for it.
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

struct ServerRow {
  std::string id;
  std::string host;
  std::string port;
  std::string outcome;
};

class LineOnWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.starts_with("postgresql://station@127.0.0.1:"))
        << "run through velkor-line-server: VELKOR_TEST_SERVER is '" << server_ << "'";
    ASSERT_FALSE(password_.empty());
  }

  void TearDown() override {
    for (const auto& output : outputs_) {
      EXPECT_EQ(output.find(password_), std::string::npos) << output;
    }
  }

  // "127.0.0.1:PORT" and the database of the server's URI.
  std::string HostPort() const {
    const auto at = server_.find('@');
    return server_.substr(at + 1, server_.find('/', at) - at - 1);
  }
  std::string Database() const { return server_.substr(server_.rfind('/') + 1); }
  // A libpq password file's line for the station role on this server only.
  std::string PassLine() const { return HostPort() + ":" + Database() + ":station:" + password_; }

  LoaderRun Run(const std::vector<std::string>& args) {
    LoaderRun run = Loader(dir_, args, std::chrono::seconds(60));
    outputs_.push_back(run.out);
    outputs_.push_back(run.err);
    return run;
  }

  // `records ... --json`: the rows, without the result that ends them.
  std::vector<json> Rows(std::vector<std::string> args) {
    args.insert(args.begin(), "records");
    args.push_back("--json");
    const LoaderRun run = Run(args);
    EXPECT_EQ(run.status, 0u) << run.err;
    auto rows = JsonLines(run.out);
    if (rows.empty() || rows.back().value("type", "") != "result") {
      ADD_FAILURE() << "no result object: " << run.out;
      return {};
    }
    EXPECT_EQ(rows.back()["count"], rows.size() - 1) << run.out;
    rows.pop_back();
    return rows;
  }

  // The line's table as the server holds it, oldest first.
  std::vector<ServerRow> ServerRows() const {
    const char* keywords[] = {"dbname", "password", "connect_timeout", nullptr};
    const char* values[] = {server_.c_str(), password_.c_str(), "10", nullptr};
    const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdbParams(keywords, values, 1),
                                                            &PQfinish);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
      ADD_FAILURE() << "the test's own connection: " << PQerrorMessage(conn.get());
      return {};
    }
    const std::unique_ptr<PGresult, decltype(&PQclear)> result(
        PQexec(conn.get(),
               "SELECT id::text, host, port, outcome FROM updates"
               " ORDER BY started, id"),
        &PQclear);
    if (PQresultStatus(result.get()) != PGRES_TUPLES_OK) {
      ADD_FAILURE() << PQresultErrorMessage(result.get());
      return {};
    }
    std::vector<ServerRow> rows;
    for (int r = 0; r < PQntuples(result.get()); ++r) {
      rows.push_back({PQgetvalue(result.get(), r, 0), PQgetvalue(result.get(), r, 1),
                      PQgetvalue(result.get(), r, 2), PQgetvalue(result.get(), r, 3)});
    }
    return rows;
  }

  const std::string server_ = Env("VELKOR_TEST_SERVER");
  const std::string password_ = Env("VELKOR_TEST_SERVER_PASSWORD");
  const TempDir dir_;
  std::vector<std::string> outputs_;
};

std::set<std::string> Ids(const std::vector<json>& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row["id"].get<std::string>());
  return ids;
}

std::set<std::string> Ids(const std::vector<ServerRow>& rows) {
  std::set<std::string> ids;
  for (const auto& row : rows) ids.insert(row.id);
  return ids;
}

// The station's unit results by port.
std::map<std::string, std::string> Outcomes(const std::string& out) {
  std::map<std::string, std::string> outcomes;
  for (const auto& o : JsonLines(out)) {
    if (o.value("type", "") == "result" && o.contains("station_port")) {
      outcomes[o["station_port"]] = o["outcome"];
    }
  }
  return outcomes;
}

// Three controllers, the second of which rejects a block, and the password
// in a file PGPASSFILE names: the station ends with the units' status, every
// unit (the failed one too) is on the server once under the name
// --station gave, nothing is left pending, and records --server reads the
// same rows back with the password from the user's own pgpass.conf.
TEST_F(LineOnWindows, StationSendsEveryUnitOnceUnderItsName) {
  const auto coms = Coms();
  ASSERT_EQ(coms.size(), 3u) << "run through with-sims.sh with three controllers";
  const std::string image = ShortImage(dir_);
  const std::string db = dir_.Path("records.db");
  const fs::path passFile = dir_.Path() / "line.pass";
  std::ofstream(passFile) << PassLine() << "\n";
  const std::map<std::string, std::string> expected{
      {coms[0], "updated"}, {coms[1], "transfer_failed_checksum"}, {coms[2], "updated"}};
  {
    const ScopedEnv file(L"PGPASSFILE", passFile.wstring());
    const ScopedEnv none(L"PGPASSWORD", std::nullopt);
    const LoaderRun station =
        Run({"--json", "station", image, "--port", coms[0], "--port", coms[1], "--port", coms[2],
             "--records", db, "--records-server", server_, "--station", "line-7"});
    EXPECT_EQ(station.status, 1u) << station.err;
    EXPECT_EQ(Outcomes(station.out), expected) << station.out;
    EXPECT_EQ(station.err.find("records server"), std::string::npos) << station.err;
  }

  const auto onServer = ServerRows();
  ASSERT_EQ(onServer.size(), 3u);
  std::map<std::string, std::string> sent;
  for (const auto& row : onServer) {
    EXPECT_EQ(row.host, "line-7") << row.port;
    sent[row.port] = row.outcome;
  }
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(Ids(onServer), Ids(Rows({"--records", db})));
  EXPECT_TRUE(Rows({"--records", db, "--pending"}).empty());

  const UsersPassFile users(PassLine());
  ASSERT_FALSE(users.Path().empty()) << "the user's pgpass.conf is there already";
  const ScopedEnv file(L"PGPASSFILE", std::nullopt);
  const ScopedEnv none(L"PGPASSWORD", std::nullopt);
  const auto readBack = Rows({"--server", server_});
  EXPECT_EQ(Ids(readBack), Ids(onServer));
  for (const auto& row : readBack) {
    EXPECT_EQ(row["host"], "line-7") << row;
    EXPECT_EQ(row["outcome"], expected.at(row["port"].get<std::string>())) << row;
  }
}

// The server named (password and all) by the config file in %APPDATA%
// refuses the connection: both units are flashed, the station ends with 0
// as without a server, its records wait in the file, and the error names
// the server without the password, with Windows' reason. Once the server
// answers, an update with the password in PGPASSWORD sends what waited with
// its own row, in one attempt.
TEST_F(LineOnWindows, UnreachableServerLeavesTheUnitsFlashedAndPending) {
  const auto coms = Coms();
  ASSERT_EQ(coms.size(), 2u) << "run through with-sims.sh with two controllers";
  const std::string image = ShortImage(dir_);
  const std::string db = dir_.Path("records.db");
  const RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  const std::string where = "@127.0.0.1:" + std::to_string(refusing.port()) + "/" + Database();
  const fs::path appData = dir_.Path() / "roaming";
  fs::create_directories(appData / "velkor-loader");
  std::ofstream(appData / "velkor-loader" / "records-server")
      << "# the line's server\n"
      << "postgresql://station:" << password_ << where << "\n";
  const ScopedEnv roaming(L"APPDATA", appData.wstring());
  const ScopedEnv file(L"PGPASSFILE", std::nullopt);
  {
    const ScopedEnv none(L"PGPASSWORD", std::nullopt);
    const LoaderRun station = Run({"--json", "station", image, "--port", coms[0], "--port", coms[1],
                                   "--records", db, "--station", "line-8"});
    EXPECT_EQ(station.status, 0u) << station.err;
    EXPECT_EQ(Outcomes(station.out),
              (std::map<std::string, std::string>{{coms[0], "updated"}, {coms[1], "updated"}}))
        << station.out;
    const std::string shown = "records server postgresql://station:***" + where + ": ";
    EXPECT_NE(station.err.find("velkor-loader: station: " + shown), std::string::npos)
        << station.err;
    EXPECT_NE(station.err.find("Connection refused"), std::string::npos) << station.err;
    EXPECT_NE(station.err.find("the records stay in " + db), std::string::npos) << station.err;
  }
  const auto want = sim::ExpectedImage(testing::ReadFileBytes(image), 2);
  for (const auto& com : coms) {
    EXPECT_EQ(testing::ReadFileBytes(SimFile(com, ".bin")), want) << com;
  }
  const auto pending = Rows({"--records", db, "--pending"});
  ASSERT_EQ(pending.size(), 2u);
  for (const auto& row : pending) EXPECT_EQ(row["outcome"], "updated") << row;

  const ScopedEnv secret(L"PGPASSWORD", Wide(password_));
  const LoaderRun update =
      Run({"--json", "update", dir_.Path("absent.vkr"), "--port", coms[0], "--records", db,
           "--records-server", server_, "--station", "line-8"});
  EXPECT_EQ(update.status, 3u) << update.err;  // the file's, whatever the server did
  const auto objects = JsonLines(update.out);
  ASSERT_FALSE(objects.empty());
  EXPECT_EQ(objects.back()["outcome"], "file_open_error") << objects.back();
  EXPECT_EQ(objects.back()["records_server"], server_) << objects.back();
  EXPECT_EQ(objects.back()["records_pending"], 0) << objects.back();
  const auto onServer = ServerRows();
  EXPECT_EQ(onServer.size(), 3u);
  for (const auto& row : onServer) EXPECT_EQ(row.host, "line-8") << row.port;
  EXPECT_EQ(Ids(onServer), Ids(Rows({"--records", db})));
  EXPECT_TRUE(Rows({"--records", db, "--pending"}).empty());
}

}  // namespace
}  // namespace velkor
