// The HTTP server's rules, spoken to over plain sockets as a hostile client
// would: the refused requests, the connection limit, idle connections, an
// event client that never reads, the token and its cookie; and the
// metrics text's escaping as Prometheus reads it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "RawClient.hpp"
#include "velkor/http/Metrics.hpp"
#include "velkor/http/Server.hpp"
#include "velkor/testing/TempDir.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::http {
namespace {

using namespace std::chrono_literals;
using velkor::testing::WaitUntil;
using namespace velkor::httptest;

const std::string kToken = "0123456789abcdef0123456789abcdef-test";

class Rules : public ::testing::Test {
 protected:
  void StartServer(ServerOptions options) {
    options.listen.port = 0;
    server_ = std::make_unique<Server>(options);
    server_->Page("/api/status", [](const Request& r) {
      return Reply{200, "application/json",
                   "{\"since\":\"" + r.Query("since").value_or("") + "\"}"};
    });
    server_->Events("/api/events", stream_);
    server_->Start();
  }
  int Port() const { return server_->Port(); }
  std::string Host() const { return "127.0.0.1:" + std::to_string(Port()); }

  std::string Get(const std::string& target, const std::string& headers = "") {
    Socket s(Port());
    EXPECT_TRUE(s.Connected());
    s.Send("GET " + target + " HTTP/1.1\r\nHost: " + Host() + "\r\n" + headers +
           "Connection: close\r\n\r\n");
    return s.ReadResponse();
  }

  EventStream stream_{ServerOptions{}.streamLimit,
                      [] { return EventStream::Format("status", "{\"hello\":1}"); }};
  std::unique_ptr<Server> server_;
};

// Each request the rules refuse, and what it gets; and the ones they let
// through.
TEST_F(Rules, RefusedRequests) {
  StartServer({});
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  const std::string host = "Host: " + Host() + "\r\n";
  const std::string end = "Connection: close\r\n\r\n";
  const std::vector<Case> cases = {
      {"plain GET", "GET /api/status HTTP/1.1\r\n" + host + end, 200},
      {"localhost names the loopback server",
       "GET /api/status HTTP/1.1\r\nHost: localhost:" + std::to_string(Port()) + "\r\n" + end, 200},
      {"HEAD", "HEAD /api/status HTTP/1.1\r\n" + host + end, 200},
      {"unknown path", "GET /etc/passwd HTTP/1.1\r\n" + host + end, 404},
      {"dot-dot path", "GET /api/../../etc/passwd HTTP/1.1\r\n" + host + end, 400},
      {"encoded dot-dot", "GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\n" + host + end, 400},
      {"another Host (DNS rebinding)",
       "GET /api/status HTTP/1.1\r\nHost: evil.example:" + std::to_string(Port()) + "\r\n" + end,
       421},
      {"the right name on another port", "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:1\r\n" + end,
       421},
      {"no Host", "GET /api/status HTTP/1.1\r\n" + end, 421},
      {"POST", "POST /api/status HTTP/1.1\r\n" + host + "Content-Length: 2\r\n" + end + "{}", 405},
      {"PUT", "PUT /api/status HTTP/1.1\r\n" + host + end, 405},
      {"OPTIONS preflight",
       "OPTIONS /api/status HTTP/1.1\r\n" + host +
           "Origin: http://evil.example\r\nAccess-Control-Request-Method: GET\r\n" + end,
       405},
      {"GET with a body",
       "GET /api/status HTTP/1.1\r\n" + host + "Content-Length: 5\r\n" + end + "hello", 413},
      {"GET with a chunked body",
       "GET /api/status HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n" + end +
           "5\r\nhello\r\n0\r\n\r\n",
       413},
      {"a 1 MB header",
       "GET /api/status HTTP/1.1\r\n" + host + "X-Big: " + std::string(1 << 20, 'a') + "\r\n" + end,
       400},
      {"many small headers past the bound",
       [&] {
         std::string r = "GET /api/status HTTP/1.1\r\n" + host;
         for (int i = 0; i < 2000; ++i) r += "X-" + std::to_string(i) + ": a\r\n";
         return r + end;
       }(),
       400},
      {"a long request line",
       "GET /api/status?x=" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host + end, 414},
  };
  for (const auto& c : cases) {
    Socket s(Port());
    ASSERT_TRUE(s.Connected()) << c.what;
    s.Send(c.request);  // a refused request may be cut off while it is sent
    const std::string response = s.ReadResponse();
    EXPECT_EQ(StatusOf(response), c.status) << c.what << "\n" << response.substr(0, 300);
    EXPECT_EQ(response.find("Access-Control-"), std::string::npos) << c.what;
  }
  // A body left unread ends its connection, so it is never taken for the
  // next request.
  {
    Socket s(Port());
    s.Send("GET /api/status HTTP/1.1\r\n" + host + "Content-Length: 40\r\n\r\n" +
           "GET /api/status HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_EQ(StatusOf(s.ReadResponse()), 413);
    EXPECT_TRUE(s.ClosedByPeer());
  }
  // Every reply carries the page's protections.
  const std::string ok = Get("/api/status?since=2026-01-02");
  EXPECT_NE(ok.find("{\"since\":\"2026-01-02\"}"), std::string::npos) << ok;
  EXPECT_EQ(HeaderOf(ok, "X-Content-Type-Options"), "nosniff");
  EXPECT_NE(HeaderOf(ok, "Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(HeaderOf(ok, "X-Frame-Options"), "DENY");
}

// With a token: the bearer, or the cookie one ?token= visit sets; nothing
// else, and the token itself never becomes the cookie.
TEST_F(Rules, TokenBearerAndCookie) {
  ServerOptions options;
  options.token = kToken;
  StartServer(options);
  EXPECT_EQ(StatusOf(Get("/api/status")), 401);
  EXPECT_EQ(StatusOf(Get("/api/status", "Authorization: Bearer wrong\r\n")), 401);
  EXPECT_EQ(StatusOf(Get("/api/status", "Authorization: Bearer " + kToken + "x\r\n")), 401);
  EXPECT_EQ(StatusOf(Get("/api/status", "Authorization: Basic " + kToken + "\r\n")), 401);
  EXPECT_EQ(StatusOf(Get("/api/status", "Authorization: Bearer " + kToken + "\r\n")), 200);
  EXPECT_EQ(StatusOf(Get("/?token=wrong")), 401);

  const std::string visit = Get("/?token=" + kToken);
  ASSERT_EQ(StatusOf(visit), 303) << visit;
  EXPECT_EQ(HeaderOf(visit, "Location"), "/");
  const std::string cookie = HeaderOf(visit, "Set-Cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find(kToken), std::string::npos) << "the cookie is the token: " << cookie;
  const std::string pair = cookie.substr(0, cookie.find(';'));
  EXPECT_EQ(StatusOf(Get("/api/status", "Cookie: other=1; " + pair + "\r\n")), 200);
  EXPECT_EQ(StatusOf(Get("/api/status", "Cookie: " + pair + "0\r\n")), 401);
  EXPECT_EQ(StatusOf(Get("/api/status", "Cookie: velkor_session=" + kToken + "\r\n")), 401);
}

// --http-host names are taken whatever their case, with the server's port
// only; every other name is refused.
TEST_F(Rules, HostNamesGiven) {
  ServerOptions options;
  options.hostNames = {"Station4.Line2.example"};
  StartServer(options);
  const auto with = [&](const std::string& host) {
    Socket s(Port());
    s.Send("GET /api/status HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    return StatusOf(s.ReadResponse());
  };
  const std::string port = ":" + std::to_string(Port());
  EXPECT_EQ(with("station4.line2.example" + port), 200);
  EXPECT_EQ(with("STATION4.LINE2.EXAMPLE" + port), 200);
  EXPECT_EQ(with("station4.line2.example"), 421);  // port 80 is not this one
  EXPECT_EQ(with("station4.line2.example.attacker.example" + port), 421);
  EXPECT_EQ(with("[::1]" + port), 421);
}

// Over the limit a connection gets 503 at once, however long the others
// stay idle; the idle ones are closed by the server after its timeout.
TEST_F(Rules, ConnectionLimitAndIdleClose) {
  ServerOptions options;
  options.maxConnections = 4;
  options.idleTimeout = 1s;
  StartServer(options);
  std::vector<std::unique_ptr<Socket>> idle;
  for (int i = 0; i < 4; ++i) idle.push_back(std::make_unique<Socket>(Port()));
  // The four are taken before the fifth comes.
  idle[0]->Send("GET /api/status HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  EXPECT_EQ(StatusOf(idle[0]->ReadResponse()), 200);
  const auto asked = std::chrono::steady_clock::now();
  Socket extra(Port());
  const std::string refused = extra.ReadResponse();
  EXPECT_EQ(StatusOf(refused), 503) << refused;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 900ms) << "the fifth waited for a slot";
  for (auto& s : idle) EXPECT_TRUE(s->ClosedByPeer());
  // Once they are gone, a new one is served.
  EXPECT_TRUE(WaitUntil([&] { return StatusOf(Get("/api/status")) == 200; }, 5s));
}

// An event client that never reads is dropped once it is the limit behind,
// and publishing never waits for it; a reading client gets every event
// after the greeting.
TEST_F(Rules, EventClientThatNeverReadsIsDropped) {
  StartServer({});
  Socket reader(Port());
  reader.Send("GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  const std::string greeting = reader.ReadUntil(
      [](const std::string& in) { return in.find("{\"hello\":1}") != std::string::npos; });
  EXPECT_NE(greeting.find("text/event-stream"), std::string::npos) << greeting;
  std::string seen;
  std::atomic<int> read{-1};  // the last event the reading client got
  std::thread reading([&] {
    // Looks at the tail only: the whole grows to megabytes.
    seen = reader.ReadUntil([&read](const std::string& in) {
      const std::size_t tail = in.size() > 8192 ? in.size() - 8192 : 0;
      const std::size_t last = in.rfind("{\"n\":");
      if (last != std::string::npos && last >= tail) read = std::atoi(in.c_str() + last + 5);
      return in.find("{\"n\":9999,", tail) != std::string::npos;
    });
  });

  Socket stalled(Port(), 2048);
  stalled.Send("GET /api/events HTTP/1.1\r\nHost: " + Host() + "\r\n\r\n");
  ASSERT_TRUE(WaitUntil([&] { return stream_.Clients() == 2; }));
  // 2 MB of events, far past what the stalled client's limit and socket
  // hold, in bursts a reading client keeps up with: on a loaded machine
  // the next burst waits till the reader is well within its limit.
  std::chrono::steady_clock::duration publishing{};
  for (int i = 0; i < 10000; ++i) {
    const std::string data =
        "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(200, 'x') + "\"}";
    const auto start = std::chrono::steady_clock::now();
    stream_.Publish("", data);
    publishing += std::chrono::steady_clock::now() - start;
    if (i % 100 == 99) {
      std::this_thread::sleep_for(10ms);
      if (!WaitUntil([&] { return read >= i - 500; }, 10s)) {
        ADD_FAILURE() << "the reading client is stuck at event " << read;
        ::shutdown(reader.Fd(), SHUT_RDWR);  // ends its read
        break;
      }
    }
  }
  reading.join();
  // No publish waited on the stalled client.
  EXPECT_LT(publishing, 2s);
  EXPECT_TRUE(WaitUntil([&] { return stream_.Clients() == 1; }, 10s))
      << "the stalled client stays: " << stream_.Clients() << " clients, " << seen.size()
      << " bytes read";
  EXPECT_TRUE(stalled.ClosedByPeer());
  for (int i : {0, 5000, 9999}) {
    EXPECT_NE(seen.find("data: {\"n\":" + std::to_string(i) + ","), std::string::npos) << i;
  }
}

TEST(Listen, Addresses) {
  struct Case {
    const char* text;
    const char* address;  // null: refused
    int port;
  };
  const Case cases[] = {
      {"8080", "127.0.0.1", 8080},     {"0.0.0.0:80", "0.0.0.0", 80}, {"[::1]:9000", "::1", 9000},
      {"localhost:0", "localhost", 0}, {"65536", nullptr, 0},         {"::1:80", nullptr, 0},
      {"host:", nullptr, 0},           {":80", nullptr, 0},           {"80a", nullptr, 0},
      {"[::1]80", nullptr, 0},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto listen = ParseListen(c.text, error);
    if (c.address == nullptr) {
      EXPECT_FALSE(listen) << c.text;
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    ASSERT_TRUE(listen) << c.text << ": " << error;
    EXPECT_EQ(listen->address, c.address);
    EXPECT_EQ(listen->port, c.port);
  }
  EXPECT_TRUE(IsLoopback("127.0.0.1"));
  EXPECT_TRUE(IsLoopback("::1"));
  EXPECT_FALSE(IsLoopback("0.0.0.0"));
  EXPECT_FALSE(IsLoopback("192.168.1.2"));
}

TEST(Token, FileRules) {
  velkor::testing::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
    const auto path = (dir.Path() / name).string();
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  };
  std::string error;
  EXPECT_EQ(ReadToken(write("good", kToken + "\n", 0600), error), kToken) << error;
  EXPECT_FALSE(ReadToken(write("short", "0123456789\n", 0600), error));
  EXPECT_NE(error.find("at least 32 bytes"), std::string::npos) << error;
  EXPECT_FALSE(ReadToken(write("shared", kToken, 0644), error));
  EXPECT_NE(error.find("others may read it"), std::string::npos) << error;
  EXPECT_FALSE(ReadToken((dir.Path() / "none").string(), error));
}

// Label values with a quote, a backslash and a newline, escaped as the
// text format requires.
TEST(Metrics, LabelEscaping) {
  MetricsText m;
  m.Family("units_total", "counter", "Units, by port\\name\nsecond line.");
  m.Sample("units_total", {{"port", "COM\"7\\\n"}, {"outcome", "updated"}}, 3);
  m.Sample("duration_seconds_sum", {}, 1.5);
  EXPECT_EQ(m.Text(),
            "# HELP units_total Units, by port\\\\name\\nsecond line.\n"
            "# TYPE units_total counter\n"
            "units_total{port=\"COM\\\"7\\\\\\n\",outcome=\"updated\"} 3\n"
            "duration_seconds_sum 1.5\n");
}

}  // namespace
}  // namespace velkor::http
