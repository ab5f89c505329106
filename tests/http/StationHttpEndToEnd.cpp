// velkor-loader station --http end to end, against velkor-sim: what the
// station serves agrees with its records, hostile requests while three
// units flash are refused as designed and cost no unit, and the settings
// that would expose the station are refused before anything starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "CliFixture.hpp"
#include "RawClient.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::httptest {
namespace {

using namespace velkor::clitest;
using namespace std::chrono_literals;
using nlohmann::json;
using velkor::testing::WaitUntil;

const std::string kToken = "end-to-end-token-0123456789abcdef0123456789";

class StationHttp : public Cli {
 protected:
  fs::path Db() const { return File("records.db"); }

  std::unique_ptr<SimProcess> StartUnit(int link) {
    return StartSim({"--code", "2", "--link", std::to_string(link), "--quiet"});
  }

  fs::path TokenFile(const std::string& text, fs::perms perms) {
    const fs::path path = File("token-" + std::to_string(++tokens_));
    std::ofstream(path) << text << "\n";
    fs::permissions(path, perms);
    return path;
  }

  std::vector<json> Records() {
    const RunResult r = Loader({"records", "--records", Db().string(), "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<json> rows;
    for (const auto& line : Lines(r.out)) {
      json row = json::parse(line);
      if (row["type"] == "record") rows.push_back(row);
    }
    return rows;
  }

 private:
  int tokens_ = 0;
};

// Follows the station's JSON Lines on the reading thread: its address and
// the units that ended.
struct Watch {
  std::mutex mutex;
  std::string url;
  int port = 0;
  std::vector<json> results;
  pid_t pid = 0;
  std::size_t seen = 0;

  void operator()(const std::string& out, pid_t p) {
    std::lock_guard lock(mutex);
    pid = p;
    for (std::size_t nl; (nl = out.find('\n', seen)) != std::string::npos; seen = nl + 1) {
      const json o = json::parse(out.substr(seen, nl - seen));
      if (o.contains("http_url")) {
        url = o["http_url"];
        port = std::stoi(url.substr(url.rfind(':') + 1));
      }
      if (o["type"] == "result" && o.contains("station_port")) results.push_back(o);
    }
  }
  int Port() {
    std::lock_guard lock(mutex);
    return port;
  }
  std::size_t Units() {
    std::lock_guard lock(mutex);
    return results.size();
  }
};

// Three units flash with --loop while a client throws every bad request it
// has at the station; each is refused as designed, none of the units is
// lost, and once they ended /api/status, /api/units and /metrics tell what
// the records file holds, its records waiting for a server that is away
// counted.
TEST_F(StationHttp, HostileRequestsWhileThreeUnitsFlash) {
  const fs::path image = ShortImage(2, "code2.vkr");
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (int n = 1; n <= 3; ++n) sims.push_back(StartUnit(n));
  const fs::path token = TokenFile(kToken, fs::perms::owner_read | fs::perms::owner_write);

  auto watch = std::make_shared<Watch>();
  std::map<std::string, int> refused;  // what each bad request got
  std::size_t busy = 0;                // idle connections answered 503
  std::size_t other = 0;               // answered anything else
  std::size_t held = 64;               // that the server may have taken
  json status, units;
  std::string metrics;
  std::atomic<bool> done{false};
  std::thread client;

  RunOptions options;
  options.limit = 80s;
  options.onOutput = [&](const std::string& out, pid_t pid) {
    (*watch)(out, pid);
    if (client.joinable() || watch->Port() == 0) return;
    client = std::thread([&, watch] {
      const int port = watch->Port();
      const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
      {
        // 1,000 idle connections: all past the limit are told so at once.
        std::vector<std::unique_ptr<Socket>> idle;
        const auto opening = std::chrono::steady_clock::now();
        for (int i = 0; i < 1000; ++i) idle.push_back(std::make_unique<Socket>(port));
        // Each is answered, or taken and closed after 5 s idle. The server
        // then takes another 64: on a slow machine accepting 1,000 lasts
        // longer than that, so the ones it may take grow with the time.
        enum { kWaiting, kAnswered, kClosed };
        std::vector<int> seen(idle.size(), kWaiting);
        std::size_t closed = 0;
        WaitUntil(
            [&] {
              for (std::size_t i = 0; i < idle.size(); ++i) {
                char head[12] = {};
                if (seen[i] != kWaiting) continue;
                const auto n = recv(idle[i]->Fd(), head, sizeof head, MSG_DONTWAIT | MSG_PEEK);
                if (n == 12) {
                  seen[i] = kAnswered;
                  ++(std::string(head, 12) == "HTTP/1.1 503" ? busy : other);
                } else if (n == 0 || (n < 0 && errno != EAGAIN)) {
                  seen[i] = kClosed;
                  ++closed;
                }
              }
              return busy + other + closed == idle.size();
            },
            30s);
        held = 64 * static_cast<std::size_t>(1 + (std::chrono::steady_clock::now() - opening) / 5s);
        EXPECT_EQ(busy + other + closed, idle.size())
            << "idle connections neither answered nor closed";
      }
      // An event client that never reads, open till the end.
      Socket stalled(port, 2048);
      stalled.Send("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
                   bearer + "\r\n");
      // The idle connections are gone: the server takes requests again.
      WaitUntil([&] { return StatusOf(Get(port, "/api/status", bearer)) == 200; }, 10s);
      refused["no token"] = StatusOf(Get(port, "/api/status"));
      refused["wrong token"] =
          StatusOf(Get(port, "/api/status", "Authorization: Bearer " + kToken + "0\r\n"));
      refused["dot-dot path"] = StatusOf(Get(port, "/../../etc/passwd", bearer));
      refused["1 MB header"] = StatusOf(
          Get(port, "/api/status", bearer + "X-Big: " + std::string(1 << 20, 'x') + "\r\n"));
      {
        Socket other(port);
        other.Send("GET /api/status HTTP/1.1\r\nHost: attacker.example\r\n" + bearer +
                   "Connection: close\r\n\r\n");
        refused["another Host"] = StatusOf(other.ReadResponse());
      }
      WaitUntil([&] { return watch->Units() == 3; }, 40s);
      // A port's state changes once its worker ended, a little after its
      // result came out.
      WaitUntil(
          [&] {
            status = json::parse(BodyOf(Get(port, "/api/status", bearer)), nullptr, false);
            if (!status.is_object()) return false;
            for (const auto& p : status["ports"]) {
              if (p["state"] != "remove_unit") return false;
            }
            // The server takes none: the three wait in the file.
            return status["records"]["pending"] == 3;
          },
          15s);
      units = json::parse(BodyOf(Get(port, "/api/units?since=2000-01-01", bearer)), nullptr, false);
      metrics = BodyOf(Get(port, "/metrics", bearer));
      done = true;
      std::lock_guard lock(watch->mutex);
      kill(watch->pid, SIGINT);
    });
  };
  const RunResult r =
      Loader({"--json", "station", image.string(), "--port", "COM1", "--port", "COM2", "--port",
              "COM3", "--loop", "--records", Db().string(), "--http", "127.0.0.1:0", "--http-token",
              token.string(), "--records-server", "postgresql://velkor@127.0.0.1:1/none"},
             options);
  if (client.joinable()) client.join();
  ASSERT_TRUE(done) << r.err;
  EXPECT_EQ(r.status, 130) << r.err;

  EXPECT_GE(busy, 1000u - held) << "idle connections past the limit were not refused at once";
  EXPECT_EQ(other, 0u);
  const std::map<std::string, int> expected{{"no token", 401},
                                            {"wrong token", 401},
                                            {"dot-dot path", 400},
                                            {"1 MB header", 400},
                                            {"another Host", 421}};
  EXPECT_EQ(refused, expected);

  // No unit lost: three updated, three rows, and what the server told.
  ASSERT_EQ(watch->results.size(), 3u);
  for (const auto& result : watch->results) EXPECT_EQ(result["outcome"], "updated") << result;
  const auto rows = Records();
  ASSERT_EQ(rows.size(), 3u);
  ASSERT_TRUE(units.is_object()) << units;
  ASSERT_EQ(units["units"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(units["units"][i]["id"], rows[i]["id"]);
  ASSERT_TRUE(status.is_object());
  EXPECT_EQ(status["schema_version"], 2);
  EXPECT_EQ(status["today"]["units"], 3);
  EXPECT_EQ(status["today"]["succeeded"], 3);
  EXPECT_EQ(status["file"]["sha256"], Sha256Of(image));
  EXPECT_EQ(status["units"].size(), 3u);
  for (const auto& port : status["ports"]) {
    EXPECT_EQ(port["state"], "remove_unit") << port;
    EXPECT_EQ(port["succeeded"], 1) << port;
  }
  EXPECT_EQ(status["records"]["pending"], 3) << status["records"];
  EXPECT_NE(metrics.find("\nvelkor_station_records_pending 3\n"), std::string::npos) << metrics;
  for (const char* port : {"COM1", "COM2", "COM3"}) {
    EXPECT_NE(metrics.find(std::string("velkor_station_units_total{station_port=\"") + port +
                           "\",outcome=\"updated\"} 1\n"),
              std::string::npos)
        << metrics;
  }
}

// Settings that would put the station on the network unguarded are usage
// errors, before any port is touched.
TEST_F(StationHttp, RefusesUnguardedSettings) {
  const fs::path image = ShortImage(2, "code2.vkr");
  const auto owner = fs::perms::owner_read | fs::perms::owner_write;
  const struct {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--http", "0.0.0.0:0"}, "needs --http-token FILE"},
      {{"--http", "0.0.0.0:0", "--http-token", TokenFile("short", owner).string()},
       "at least 32 bytes"},
      {{"--http", "0.0.0.0:0", "--http-token",
        TokenFile(kToken, owner | fs::perms::others_read).string()},
       "others may read it"},
      {{"--http", "127.0.0.1:http"}, "port number"},
      {{"--http-token", TokenFile(kToken, owner).string()}, "--http"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"station", image.string(), "--port", "COM1", "--no-records"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = Loader(args);
    EXPECT_EQ(r.status, 2) << c.says << "\n" << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace velkor::httptest
