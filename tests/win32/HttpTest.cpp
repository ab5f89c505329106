// velkor-loader.exe station --http under Wine, against the simulators of
// with-sims.sh: the station's address in its first object, /api/status
// and /metrics fetched over winsock as they are on Linux, and the Host
// check in force.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "LoaderRun.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/Worker.hpp"
#include "velkor/testing/TempDir.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;
using namespace velkor::wintest;

struct Winsock {
  Winsock() {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ok) WSACleanup();
  }
  bool ok = false;
};

// One request to 127.0.0.1:port with `host` as its Host; the whole reply.
std::string Get(int port, const std::string& path, const std::string& host) {
  const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return {};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<u_short>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  const DWORD timeout = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[4096];
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, n);
  }
  closesocket(s);
  return reply;
}

int StatusOf(const std::string& reply) {
  return reply.rfind("HTTP/1.1 ", 0) == 0 ? std::stoi(reply.substr(9, 3)) : -1;
}

// The body of a reply in chunks or whole.
std::string BodyOf(const std::string& reply) {
  const auto end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Two controllers, the second of which rejects a block, in a station that
// serves its page: once both units ended, /api/status and /metrics say so.
TEST(HttpOnWindows, StatusAndMetricsOfAStation) {
  const Winsock winsock;
  ASSERT_TRUE(winsock.ok);
  const auto coms = Coms();
  ASSERT_EQ(coms.size(), 2u) << "run through with-sims.sh with two controllers";
  const TempDir dir;
  const std::string image = ShortImage(dir);
  OsError error;
  auto job = win32::WorkerJob::Create(error);
  ASSERT_NE(job, nullptr) << error.text;
  const auto station = win32::Worker::Start(
      *job,
      {LoaderExe().string(), "--json", "station", image, "--port", coms[0], "--port", coms[1],
       "--loop", "--records", (dir.Path() / "records.db").string(), "--http", "127.0.0.1:0"},
      error);
  ASSERT_NE(station, nullptr) << error.text;

  std::string url;
  int results = 0;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (results < 2 && std::chrono::steady_clock::now() < deadline &&
         station->ReadLine(line, 20s) == win32::Worker::Read::Line) {
    const json o = json::parse(line, nullptr, false);
    if (!o.is_object()) {
      ADD_FAILURE() << "not a JSON object: " << line;
      continue;
    }
    if (url.empty()) url = o.value("http_url", "");
    if (o.value("type", "") == "result" && o.contains("station_port")) ++results;
  }
  ASSERT_EQ(results, 2);
  ASSERT_EQ(url.rfind("http://127.0.0.1:", 0), 0u) << url;
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  const std::string host = "127.0.0.1:" + std::to_string(port);

  // A port's state changes once its worker ended, a little after its
  // result came out.
  json status;
  std::string statusReply;
  EXPECT_TRUE(WaitUntil(
      [&] {
        statusReply = Get(port, "/api/status", host);
        status = json::parse(BodyOf(statusReply), nullptr, false);
        return status.is_object() && status["ports"].size() == 2 &&
               status["ports"][0]["state"] == "remove_unit" &&
               status["ports"][1]["state"] == "remove_unit";
      },
      10s))
      << statusReply;
  ASSERT_EQ(StatusOf(statusReply), 200) << statusReply;
  EXPECT_EQ(status["schema_version"], 2);
  EXPECT_EQ(status["today"]["units"], 2);
  EXPECT_EQ(status["today"]["succeeded"], 1);

  const std::string metrics = Get(port, "/metrics", host);
  ASSERT_EQ(StatusOf(metrics), 200) << metrics;
  EXPECT_NE(metrics.find("velkor_station_units_total{station_port=\"" + coms[0] +
                         "\",outcome=\"updated\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_NE(metrics.find("velkor_station_units_total{station_port=\"" + coms[1] +
                         "\",outcome=\"transfer_failed_checksum\"} 1\n"),
            std::string::npos)
      << metrics;
  EXPECT_EQ(StatusOf(Get(port, "/api/status", "attacker.example")), 421);

  ASSERT_TRUE(station->Interrupt());
  EXPECT_EQ(station->Wait(30s), 130u);
}

}  // namespace
}  // namespace velkor
