/*
 * Answers GET and HEAD requests over cpp-httplib, with a limit on connections, streams of
 * server-sent events and an optional token. An accepted connection goes to ConnectionPool, and
 * process_and_close_socket then reads its requests through GuardedStream; Rules judges each one
 * before it is routed. Rules and the event route reach the connection they run on through
 * t_connection. Publishers append to a queue per client of an EventStream, and the connection
 * threads empty these queues, all under the stream's mutex. Waits for input watch svr_sock_, while
 * waits for events are woken by Close, so a stop has to do both.
 */
#include "velkor/http/Server.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "FileAccess.hpp"
#include "Sha256.hpp"
#include "velkor/http/Page.hpp"

namespace velkor::http {

namespace {

using Clock = std::chrono::steady_clock;

// The cookie a page visit with ?token= sets: a digest of the token, so the
// cookie is no copy of the secret and stays valid when the station starts
// again with the same token.
constexpr const char* kCookieName = "velkor_session";
// Between two waits of a connection thread for the server's stop.
constexpr auto kStopSlice = std::chrono::milliseconds(50);
// A comment line now and then, so a stream whose client went is noticed.
constexpr auto kStreamPing = std::chrono::seconds(15);
// Events that come within this of a stream's last write wait for each
// other and go in one: a client costs a wake and a write per slice, not
// per event.
constexpr auto kStreamGather = std::chrono::milliseconds(75);

std::string Lower(std::string_view text) {
  std::string out(text);
  // tolower is undefined for a negative char, hence the cast for bytes above 127.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool AllDigits(std::string_view text) {
  // Empty is refused, as all_of holds for no characters at all and std::stoi would throw on it.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An IPv4 or IPv6 literal, as a Host header can give one.
bool IsAddressLiteral(std::string_view name) {
  // The colon decides the alphabet: hex letters count only beside one, so "cafe" is a name and
  // "fe80::1" an address.
  if (name.find(':') != std::string_view::npos) {
    return std::all_of(name.begin(), name.end(), [](char c) {
      return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
    });
  }
  return !name.empty() && std::all_of(name.begin(), name.end(),
                                      [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

bool SameSecret(std::string_view a, std::string_view b) {
  // Compares every byte whatever differs first.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // A difference in length is already in diff, whose bits are set and not cleared here, so
  // stopping at the shorter length cannot hide it.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string CookieValue(const std::string& token) {
  const std::string salted = "velkor-loader http session\n" + token;
  return production::Sha256Hex(
      {reinterpret_cast<const std::uint8_t*>(salted.data()), salted.size()});
}

// The value of cookie `name` in a Cookie header.
std::optional<std::string> CookieOf(const std::string& header, const std::string& name) {
  // Splits at ';' and drops the spaces before each name, so "a=1; b=2" gives a and b. Names are
  // compared whole, and the value begins after the first '=', so it may hold more of them.
  std::size_t at = 0;
  while (at < header.size()) {
    const auto end = std::min(header.find(';', at), header.size());
    std::string_view pair(header.data() + at, end - at);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    const auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// The connection being served on this thread: set while a request is
// processed, so the rules can end its connection after the reply.
struct Connection;
thread_local Connection* t_connection = nullptr;
// Set on the accepting thread for a connection over the limit.
thread_local bool t_refuse = false;

// A socket stream that reads at most a bounded request, and waits in short
// slices so that a stopping server does not wait out a slow client.
class GuardedStream : public httplib::Stream {
 public:
  GuardedStream(socket_t sock, const std::atomic<socket_t>& server, std::chrono::seconds timeout,
                std::size_t limit)
      : sock_(sock), server_(server), timeout_(timeout), limit_(limit) {}

  // The byte budget is per request; bytes already buffered stay, as they may be the start of the
  // next request.
  void NextRequest() { read_ = 0; }
  bool OverLimit() const { return overLimit_; }

  bool is_readable() const override { return pos_ < len_ || Wait(); }
  bool is_writable() const override {
    return httplib::detail::select_write(sock_, timeout_.count(), 0) > 0 &&
           httplib::detail::is_socket_alive(sock_);
  }
  ssize_t read(char* ptr, size_t size) override {
    // The limit fails the read rather than ending the input: with a limit of 100, 100 bytes are
    // handed out and the next call returns -1. overLimit_ then tells the connection loop to stop
    // and drain.
    if (read_ >= limit_) {
      overLimit_ = true;
      return -1;
    }
    if (pos_ == len_) {
      if (!Wait()) return -1;
      const auto n = httplib::detail::read_socket(sock_, buffer_, sizeof buffer_, 0);
      // 0 is the client's end and a negative number an error; both pass through, and the buffer
      // stays empty.
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min({size, len_ - pos_, limit_ - read_});
    std::memcpy(ptr, buffer_ + pos_, n);
    pos_ += n;
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  // A send to a client that went fails by itself: no look at the socket
  // beforehand but whether it takes data within the time-out.
  ssize_t write(const char* ptr, size_t size) override {
    if (httplib::detail::select_write(sock_, timeout_.count(), 0) <= 0) return -1;
    return httplib::detail::send_socket(sock_, ptr, size, 0);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_remote_ip_and_port(sock_, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    httplib::detail::get_local_ip_and_port(sock_, ip, port);
  }
  socket_t socket() const override { return sock_; }

 private:
  // Waits for input in slices of kStopSlice, up to the time-out. Data or a socket error ends the
  // wait at once, and a stopping server ends it within about one slice, 50 ms.
  bool Wait() const {
    const auto deadline = Clock::now() + timeout_;
    const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(kStopSlice).count();
    while (server_ != INVALID_SOCKET && Clock::now() < deadline) {
      const auto ready = httplib::detail::select_read(sock_, 0, static_cast<time_t>(slice));
      if (ready != 0) return ready > 0;
    }
    return false;
  }

  socket_t sock_;
  // A reference to the server's own listening socket, which the library sets to INVALID_SOCKET on
  // stop; a copy would miss that.
  const std::atomic<socket_t>& server_;
  std::chrono::seconds timeout_;
  std::size_t limit_;
  std::size_t read_ = 0;
  bool overLimit_ = false;
  char buffer_[4096];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Lives on the stack of process_and_close_socket for as long as t_connection points to it.
struct Connection {
  socket_t sock = INVALID_SOCKET;
  // Set when a refused request may have a body still unread, which would otherwise be parsed as
  // the next request.
  bool close = false;
};

// The kernel's buffer of an event stream's socket: fixed, so that what a
// client that stops reading holds up is bounded there as well.
constexpr int kStreamSendBuffer = 64 * 1024;

// One thread per connection up to the limit, each started as its
// connection comes; a connection over the limit gets 503 at once.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::size_t limit) : limit_(limit) {}

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    // busy_ counts jobs queued and running. Over the limit the job runs here on the accepting
    // thread, where t_refuse makes process_and_close_socket send a 503 and close; the lock is let
    // go first, so that workers can finish meanwhile.
    if (busy_ >= limit_) {
      lock.unlock();
      t_refuse = true;
      fn();
      t_refuse = false;
      return;
    }
    ++busy_;
    jobs_.push_back(std::move(fn));
    // idle_ still counts a worker that was notified but has not woken. Comparing it with the queue
    // covers that: with one idle worker, a second job queued before it wakes makes 2 > 1 and
    // starts a thread, so no job is left waiting behind a long-lived stream.
    if (jobs_.size() > idle_) {
      threads_.emplace_back([this] { Work(); });
    } else {
      wake_.notify_one();
    }
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }

 private:
  void Work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      --idle_;
      // Awake with no job means stop_; jobs still queued are run first, so that their sockets get
      // closed.
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      --busy_;
    }
  }

  const std::size_t limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t busy_ = 0;
  std::size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace

// ---------------------------------------------------------------- listen

std::optional<Listen> ParseListen(const std::string& text, std::string& error) {
  Listen listen;
  std::string port = text;
  // The brackets keep an IPv6 address's colons apart from the port's: "[::1]:8080" gives "::1" and
  // "8080".
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("]:");
    if (close == std::string::npos) {
      error = "expected [ADDRESS]:PORT, not \"" + text + "\"";
      return std::nullopt;
    }
    listen.address = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    listen.address = text.substr(0, colon);
    port = text.substr(colon + 1);
    // Split at the last colon, "::1:80" leaves an address with colons, which is refused because it
    // could be read in two ways.
    if (listen.address.empty() || listen.address.find(':') != std::string::npos) {
      error = "expected [ADDRESS:]PORT, not \"" + text + "\"";
      return std::nullopt;
    }
  }
  // The length is checked before std::stoi, which throws on a number beyond int. Port 0 passes and
  // makes Bind take a free port.
  if (!AllDigits(port) || port.size() > 5 || std::stoi(port) > 65535) {
    error = "expected a port number from 0 to 65535, not \"" + port + "\"";
    return std::nullopt;
  }
  listen.port = std::stoi(port);
  return listen;
}

bool IsLoopback(const std::string& address) {
  return address == "::1" || Lower(address) == "localhost" || address.starts_with("127.");
}

std::optional<std::string> ReadToken(const std::string& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return std::nullopt;
  }
  std::string token;
  // Only the first line is the token; trailing blanks and the CR of a CRLF file are cut before its
  // length is checked.
  std::getline(in, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ' || token.back() == '\t')) {
    token.pop_back();
  }
  std::string why;
  // False also stands for "cannot be told", so why has to be looked at after it.
  if (OthersMayRead(path, why)) {
    error = path + ": others may read it; make it readable by its owner only (chmod 600)";
    return std::nullopt;
  }
  if (!why.empty()) {
    error = path + ": " + why;
    return std::nullopt;
  }
  if (token.size() < kTokenMinimum) {
    error = path + ": the token must be at least " + std::to_string(kTokenMinimum) +
            " bytes long, this one has " + std::to_string(token.size());
    return std::nullopt;
  }
  return token;
}

std::optional<std::string> Request::Query(const std::string& name) const {
  const auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

// ---------------------------------------------------------------- events

struct EventStream::Client {
  // Formatted events not yet taken, guarded by State::mutex like the other fields.
  std::string queued;
  // Final: a dropped client gets nothing more, and its page has to reconnect.
  bool dropped = false;
  std::function<void()> cut;
};

struct EventStream::State {
  std::size_t limit;
  Greeting greeting;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::vector<std::shared_ptr<Client>> clients;
  bool closed = false;
};

EventStream::EventStream(std::size_t clientLimit, Greeting greeting)
    : state_(std::make_unique<State>()) {
  state_->limit = clientLimit;
  state_->greeting = std::move(greeting);
}

EventStream::~EventStream() { Close(); }

std::string EventStream::Format(std::string_view name, std::string_view data) {
  std::string text;
  // The 16 are the fixed parts: 7 for "event: ", 1 for its newline, 6 for "data: " and 2 for the
  // closing blank line. data has to be free of newlines, since each line of an event needs a field
  // name; a JSON dump without an indent has none.
  text.reserve(name.size() + data.size() + 16);
  if (!name.empty()) {
    text += "event: ";
    text += name;
    text += '\n';
  }
  text += "data: ";
  text += data;
  text += "\n\n";
  return text;
}

void EventStream::Publish(std::string_view name, std::string_view data) {
  const std::string text = Format(name, data);
  {
    std::lock_guard lock(state_->mutex);
    for (auto& c : state_->clients) {
      if (c->dropped) continue;
      // A slow client is dropped rather than waited for or given a stream with gaps: with a limit
      // of 100, 80 bytes queued and 30 more to come end it. When it joins again, the greeting
      // gives it a fresh start.
      if (c->queued.size() + text.size() > state_->limit) {
        c->dropped = true;
        c->queued.clear();
        c->queued.shrink_to_fit();
        // Shuts the socket down, which ends a write its thread may be blocked in. This runs under
        // the mutex that Leave takes, so the socket is still open and its number not yet reused.
        if (c->cut) c->cut();
        continue;
      }
      c->queued += text;
    }
  }
  state_->wake.notify_all();
}

void EventStream::Close() {
  {
    std::lock_guard lock(state_->mutex);
    // Stays set, so a client that joins later is dropped at once and Take returns false for it.
    state_->closed = true;
    for (auto& c : state_->clients) {
      if (c->cut) c->cut();
    }
  }
  state_->wake.notify_all();
}

std::size_t EventStream::Clients() const {
  std::lock_guard lock(state_->mutex);
  return state_->clients.size();
}

std::shared_ptr<EventStream::Client> EventStream::Join(std::function<void()> cut) {
  auto client = std::make_shared<Client>();
  client->cut = std::move(cut);
  std::lock_guard lock(state_->mutex);
  // A reconnecting page waits a second before it tries again.
  client->queued = "retry: 1000\n\n";
  // Called under the mutex, so no event falls between the greeting and the client's place in the
  // list. The greeting must not call this stream, whose mutex is already held.
  if (state_->greeting) client->queued += state_->greeting();
  if (state_->closed) client->dropped = true;
  state_->clients.push_back(client);
  return client;
}

void EventStream::Leave(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(state_->mutex);
  auto& clients = state_->clients;
  clients.erase(std::remove(clients.begin(), clients.end(), client), clients.end());
}

// Returns false when the stream is to end. True with an empty text means that nothing came within
// wait, which the caller answers with a ping.
bool EventStream::Take(Client& client, std::string& text, std::chrono::milliseconds wait,
                       std::chrono::steady_clock::time_point notBefore) {
  // Until then events gather for one write: a plain sleep, so a client
  // wakes once a slice however many come (one dropped meanwhile has its
  // socket cut already). After it, the first event goes at once.
  if (Clock::now() < notBefore) std::this_thread::sleep_until(notBefore);
  std::unique_lock lock(state_->mutex);
  state_->wake.wait_for(lock, wait,
                        [&] { return state_->closed || client.dropped || !client.queued.empty(); });
  if (state_->closed || client.dropped) return false;
  text.clear();
  // Takes all that has gathered in one go and leaves the queue empty, so the whole limit is free
  // again.
  text.swap(client.queued);
  return true;
}

// ---------------------------------------------------------------- server

class Server::Impl : public httplib::Server {
 public:
  explicit Impl(ServerOptions options) : options_(std::move(options)) {
    const std::size_t limit = options_.maxConnections;
    // The library owns the pool it asks for here. A worker stays with its connection, so event
    // streams count against the limit for as long as they are open.
    new_task_queue = [limit] { return new ConnectionPool(limit); };
    set_keep_alive_timeout(options_.idleTimeout.count());
    set_read_timeout(options_.idleTimeout.count());
    set_write_timeout(options_.idleTimeout.count());
    set_payload_max_length(0);
    set_socket_options(SetListenOptions);
    if (options_.token) cookie_ = CookieValue(*options_.token);
    set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"X-Frame-Options", "DENY"},
        {"Referrer-Policy", "no-referrer"},
        {"Content-Security-Policy",
         "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
         "img-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    });
    // Runs before routing, so the assets and event streams pass the same rules as the pages.
    set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return Rules(req, res); });
    set_error_handler([](const httplib::Request&, httplib::Response& res) {
      // The library calls this for error replies from handlers too; a body they have set is kept.
      if (res.body.empty()) {
        res.set_content(std::string(httplib::detail::status_message(res.status)) + "\n",
                        "text/plain; charset=utf-8");
      }
    });
    set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, const std::exception_ptr&) {
          res.status = 500;
          res.set_content("Internal Server Error\n", "text/plain; charset=utf-8");
        });
    AddAsset("/page.css", "text/css; charset=utf-8", kPageCss);
    AddAsset("/page.js", "text/javascript; charset=utf-8", kPageJs);
  }

  void AddPage(const std::string& path, velkor::http::Server::Handler handler) {
    Get(Pattern(path),
        [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
          Request request;
          request.path = req.path;
          request.query.insert(req.params.begin(), req.params.end());
          Reply reply = handler(request);
          res.status = reply.status;
          res.set_content(std::move(reply.body), reply.contentType);
        });
  }

  void AddEvents(const std::string& path, EventStream& stream) {
    // Kept so that End can close them; the streams are not owned.
    streams_.push_back(&stream);
    Get(Pattern(path), [&stream](const httplib::Request&, httplib::Response& res) {
      std::function<void()> cut;
      if (t_connection != nullptr) {
        // Copied, because cut runs on a publishing or closing thread, where t_connection is not
        // this one.
        const socket_t sock = t_connection->sock;
        setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&kStreamSendBuffer),
                   sizeof kStreamSendBuffer);
        // The stream leaves the client (Leave) before its socket is closed.
        cut = [sock] { httplib::detail::shutdown_socket(sock); };
      }
      auto client = stream.Join(std::move(cut));
      // Asks a proxy in front to pass events on as they come.
      res.set_header("X-Accel-Buffering", "no");
      res.set_chunked_content_provider(
          "text/event-stream",
          [&stream, client, last = Clock::time_point()](std::size_t,
                                                        httplib::DataSink& sink) mutable {
            std::string text;
            // last starts at the clock's epoch, so the greeting goes without a wait. Later, an
            // event 20 ms after a write waits the other 55 of kStreamGather.
            if (!stream.Take(*client, text, kStreamPing, last + kStreamGather)) return false;
            if (text.empty()) text = ": ping\n\n";
            last = Clock::now();
            return sink.write(text.data(), text.size());
          },
          [&stream, client](bool) { stream.Leave(client); });
    });
  }

  void Bind() {
    if (port_ > 0) return;
    const int port = options_.listen.port == 0 ? bind_to_any_port(options_.listen.address)
                     : bind_to_port(options_.listen.address, options_.listen.port)
                         ? options_.listen.port
                         : -1;
    if (port < 0) {
      throw std::runtime_error("cannot listen on " + Authority(options_.listen.port) +
                               " (in use, or no such address here)");
    }
    // The port really bound, which differs from the option when that is 0; HostAllowed and Url
    // need it.
    port_ = port;
  }

  void Begin() {
    Bind();
    if (thread_.joinable()) return;
    thread_ = std::thread([this] { listen_after_bind(); });
    // stop() does nothing to a server not yet running.
    while (!is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void End() {
    // Before stop(): the listening thread ends only when the pool's workers do, and a worker in
    // Take is woken by Close and not by stop().
    for (auto* stream : streams_) stream->Close();
    // Once: the streams may be gone by a second call.
    streams_.clear();
    stop();
    if (thread_.joinable()) thread_.join();
  }

  int Port() const { return port_; }

  std::string Authority(int port) const {
    const auto& a = options_.listen.address;
    // An address with colons gets brackets: "::1" and 8080 give "[::1]:8080".
    return (a.find(':') != std::string::npos ? "[" + a + "]" : a) + ":" + std::to_string(port);
  }

 private:
  static std::string Pattern(const std::string& path) {
    // Routes are fixed paths; the server's router takes regular expressions.
    std::string out;
    for (char c : path) {
      // "/page.css" becomes "/page\.css", so that the point matches a point alone.
      if (std::strchr(".^$|()[]{}*+?\\", c) != nullptr) out += '\\';
      out += c;
    }
    return out;
  }

  void AddAsset(const std::string& path, const char* type, const char* text) {
    AddPage(path, [type, text](const Request&) { return Reply{200, type, text}; });
  }

  static httplib::Server::HandlerResponse Refuse(httplib::Response& res, int status,
                                                 const std::string& why) {
    res.status = status;
    res.set_content(why + "\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  }

  // Handled ends the request with the reply in res; Unhandled lets it go on to its route. The
  // order matters: requests that may carry a body go first, and the host is checked before the
  // token, so a request under a wrong name gets no cookie.
  httplib::Server::HandlerResponse Rules(const httplib::Request& req, httplib::Response& res) {
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      if (t_connection != nullptr) t_connection->close = true;
      return Refuse(res, 405, "only GET and HEAD");
    }
    if (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") {
      if (t_connection != nullptr) t_connection->close = true;
      return Refuse(res, 413, "no request body is accepted");
    }
    if (req.has_header("Transfer-Encoding")) {
      if (t_connection != nullptr) t_connection->close = true;
      return Refuse(res, 413, "no request body is accepted");
    }
    if (!HostAllowed(req.get_header_value("Host"))) {
      return Refuse(res, 421, "this server is not reached by that name");
    }
    if (req.path.find("..") != std::string::npos || req.path.find('\\') != std::string::npos ||
        req.path.find('\0') != std::string::npos) {
      return Refuse(res, 400, "no such path");
    }
    if (!options_.token) return httplib::Server::HandlerResponse::Unhandled;
    if (req.has_param("token")) {
      // A token in the address is judged alone: a wrong one is refused even beside a valid cookie.
      if (!SameSecret(req.get_param_value("token"), *options_.token)) {
        return Refuse(res, 401, "wrong token");
      }
      // Once: the token leaves the address bar, the cookie stays.
      res.status = 303;
      // req.path has no query, so the redirect drops the other parameters along with the token.
      res.set_header("Location", req.path);
      res.set_header("Set-Cookie", std::string(kCookieName) + "=" + cookie_ +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      return httplib::Server::HandlerResponse::Handled;
    }
    const std::string auth = req.get_header_value("Authorization");
    // The scheme's case does not matter. substr(7) runs only after the 7 characters matched, so a
    // shorter header cannot make it throw.
    if (Lower(auth.substr(0, 7)) == "bearer " && SameSecret(auth.substr(7), *options_.token)) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    const auto cookie = CookieOf(req.get_header_value("Cookie"), kCookieName);
    if (cookie && SameSecret(*cookie, cookie_)) return httplib::Server::HandlerResponse::Unhandled;
    res.set_header("WWW-Authenticate", "Bearer");
    return Refuse(res, 401,
                  "a token is needed: Authorization: Bearer, or open the page once "
                  "with ?token=");
  }

  bool HostAllowed(const std::string& host) const {
    std::string name;
    std::string port;
    if (!host.empty() && host.front() == '[') {
      const auto close = host.find(']');
      if (close == std::string::npos) return false;
      name = host.substr(1, close - 1);
      if (close + 1 < host.size()) {
        if (host[close + 1] != ':') return false;
        port = host.substr(close + 2);
      }
    } else {
      const auto colon = host.find(':');
      name = host.substr(0, colon);
      if (colon != std::string::npos) port = host.substr(colon + 1);
    }
    // A client leaves out port 80, the default of http, so a missing port counts as 80; otherwise
    // "localhost:8080" fits only a server bound to 8080.
    if (port.empty() ? port_ != 80 : port != std::to_string(port_)) return false;
    name = Lower(name);
    const std::string& bound = options_.listen.address;
    if (name.empty()) return false;
    if (name == Lower(bound)) return true;
    if (IsLoopback(bound) && name == "localhost") return true;
    // A server on every address is reached by any of them; a name still
    // has to be given with --http-host.
    if ((bound == "0.0.0.0" || bound == "::") && IsAddressLiteral(name)) return true;
    return std::any_of(options_.hostNames.begin(), options_.hostNames.end(),
                       [&](const std::string& n) { return Lower(n) == name; });
  }

  // Whether the next request begins before the keep-alive time is up,
  // looked at in slices so that a stopping server ends the wait.
  bool WaitForRequest(socket_t sock) const {
    const auto deadline = Clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    const auto slice = std::chrono::duration_cast<std::chrono::microseconds>(kStopSlice).count();
    while (svr_sock_ != INVALID_SOCKET && Clock::now() < deadline) {
      const auto ready = httplib::detail::select_read(sock, 0, static_cast<time_t>(slice));
      if (ready != 0) return ready > 0;
    }
    return false;
  }

  // A connection closed with input unread is reset, and its client may lose
  // the reply: the input is read and dropped first, for a bounded time.
  void Drain(socket_t sock) const {
    // Closing the write side first lets the client see the reply's end while its input is still
    // being read.
    constexpr int kWriteSide = 1;  // SHUT_WR, SD_SEND
    ::shutdown(sock, kWriteSide);
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    char buffer[4096];
    std::size_t dropped = 0;
    // Ends at one second, 4 MiB, a stop or the client's end, whichever comes first.
    while (Clock::now() < deadline && dropped < 4 * 1024 * 1024 && svr_sock_ != INVALID_SOCKET) {
      const auto ready = httplib::detail::select_read(sock, 0, 50000);
      if (ready < 0) return;
      if (ready == 0) continue;
      const auto n = httplib::detail::read_socket(sock, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      dropped += static_cast<std::size_t>(n);
    }
  }

  bool process_and_close_socket(socket_t sock) override {
    // Reached on the accepting thread through ConnectionPool::enqueue. The reply is ready-made and
    // no request is read, so that a client slow to send does not hold up the next accept.
    if (t_refuse) {
      static const char kBusy[] =
          "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n"
          "Retry-After: 1\r\n\r\n";
      httplib::detail::send_socket(sock, kBusy, sizeof kBusy - 1, 0);
      httplib::detail::shutdown_socket(sock);
      httplib::detail::close_socket(sock);
      return false;
    }
    GuardedStream stream(sock, svr_sock_, options_.idleTimeout, options_.requestLimit);
    Connection connection;
    connection.sock = sock;
    t_connection = &connection;
    bool ok = false;
    // Each turn serves one request; count == 1 makes the library announce the close with the last
    // reply it allows.
    for (std::size_t count = keep_alive_max_count_; count > 0 && WaitForRequest(sock); --count) {
      bool closed = false;
      stream.NextRequest();
      ok = process_request(stream, count == 1, closed, nullptr);
      if (!ok || closed || stream.OverLimit() || connection.close) break;
    }
    t_connection = nullptr;
    if (stream.OverLimit() || connection.close) Drain(sock);
    httplib::detail::shutdown_socket(sock);
    httplib::detail::close_socket(sock);
    return ok;
  }

  const ServerOptions options_;
  std::string cookie_;
  std::vector<EventStream*> streams_;
  int port_ = 0;
  std::thread thread_;
};

Server::Server(ServerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Joins the listening thread first, as a std::thread destroyed while joinable ends the program.
Server::~Server() { Stop(); }

void Server::Page(const std::string& path, Handler handler) {
  impl_->AddPage(path, std::move(handler));
}

void Server::Events(const std::string& path, EventStream& stream) {
  impl_->AddEvents(path, stream);
}

void Server::Bind() { impl_->Bind(); }

void Server::Start() { impl_->Begin(); }

void Server::Stop() { impl_->End(); }

// Before Bind the port is 0 here.
std::string Server::Url() const { return "http://" + impl_->Authority(impl_->Port()) + "/"; }

int Server::Port() const { return impl_->Port(); }

}  // namespace velkor::http
