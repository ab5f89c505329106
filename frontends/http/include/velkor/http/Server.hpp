// The program's HTTP server and its one set of rules, for every view it
// serves: GET and HEAD only, no request body, a request line and headers
// of bounded size, a Host header that names this server (against DNS
// rebinding), a bearer token or the cookie its page visit set when the
// server has a token, no CORS headers, at most so many connections with
// idle ones closed, and event streams whose clients are dropped once they
// fall behind by a bound, so that a publisher never waits for one.
//
// A view plugs in by adding its routes before Start(): Page() for a fixed
// path and EventStream() for a stream it publishes to (the station's view
// is StationFeed, frontends/http/station). Every route sees only requests
// that passed the rules; a handler returns its reply and changes nothing.
// The shared assets (page.css, page.js: escaping, the stacked-bar plot)
// are served by the server itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::http {

// Where to listen: "[ADDR:]PORT", "[IPV6]:PORT"; only a port means 127.0.0.1.
struct Listen {
  std::string address = "127.0.0.1";
  int port = 0;  // 0: any free port
};
std::optional<Listen> ParseListen(const std::string& text, std::string& error);
bool IsLoopback(const std::string& address);

// The secret of --http-token: the file's first line, at least kTokenMinimum
// bytes, in a file only its owner can read. Nothing, with the reason, else.
inline constexpr std::size_t kTokenMinimum = 32;
std::optional<std::string> ReadToken(const std::string& path, std::string& error);

struct ServerOptions {
  Listen listen;
  std::optional<std::string> token;    // needed for any address but loopback
  std::vector<std::string> hostNames;  // --http-host: further names the Host header may give
  std::size_t maxConnections = 64;
  std::chrono::seconds idleTimeout{5};   // keep-alive, and for each read of a request
  std::size_t requestLimit = 16 * 1024;  // request line and headers together
  std::size_t streamLimit = 256 * 1024;  // bytes an event client may fall behind by
};

struct Request {
  std::string path;
  std::multimap<std::string, std::string> query;
  std::optional<std::string> Query(const std::string& name) const;
};

struct Reply {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
};

// One stream of Server-Sent Events. Publish() queues the event for every
// client and returns: a client more than the limit behind is dropped.
class EventStream {
 public:
  // What a new client gets first (the present state), made while no event
  // can be published, so that the client misses none.
  using Greeting = std::function<std::string()>;
  EventStream(std::size_t clientLimit, Greeting greeting);
  ~EventStream();
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // `name` empty: an unnamed ("message") event. `data` holds no newline.
  void Publish(std::string_view name, std::string_view data);
  // Ends every client's stream; later clients get none.
  void Close();
  std::size_t Clients() const;

  // The SSE text of one event.
  static std::string Format(std::string_view name, std::string_view data);

  struct Client;
  // For the server's connection threads. `cut` ends the client's
  // connection at once, even while a write to it waits: called when it is
  // dropped or the stream closes.
  std::shared_ptr<Client> Join(std::function<void()> cut);
  void Leave(const std::shared_ptr<Client>& client);
  // Waits until `notBefore`, then up to `wait` for text to send: false
  // once the client was dropped or the stream closed; empty text when the
  // wait ran out.
  bool Take(Client& client, std::string& text, std::chrono::milliseconds wait,
            std::chrono::steady_clock::time_point notBefore = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  using Handler = std::function<Reply(const Request&)>;
  void Page(const std::string& path, Handler handler);
  void Events(const std::string& path, EventStream& stream);

  // Takes the address; throws std::runtime_error with the reason when it
  // cannot. Url() is known from then on.
  void Bind();
  // Serves on threads of its own, binding first if Bind() was not called.
  // Routes are added before.
  void Start();
  // Ends every stream and connection; returns once the threads ended.
  void Stop();
  // "http://127.0.0.1:8080/", with the port bound.
  std::string Url() const;
  int Port() const;

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace velkor::http
