// A plain HTTP client over a socket, as a hostile client speaks: what it
// sends is sent as given, and what comes back is read raw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

namespace velkor::httptest {

// One client connection to 127.0.0.1:port.
class Socket {
 public:
  explicit Socket(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  // False once the peer refused more (closed or reset).
  bool Send(const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
      const auto n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads until `done` holds of what came, the peer closes, or 5 s pass.
  std::string ReadUntil(const std::function<bool(const std::string&)>& done) {
    std::string in;
    char buffer[4096];
    while (!done(in)) {
      const auto n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = n == 0 || errno == ECONNRESET;
        break;
      }
      in.append(buffer, static_cast<std::size_t>(n));
    }
    return in;
  }
  std::string ReadResponse() {
    return ReadUntil([](const std::string& in) {
      const auto end = in.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      const auto length = in.find("Content-Length: ");
      if (length == std::string::npos || length > end) return true;
      return in.size() >= end + 4 + std::stoul(in.substr(length + 16));
    });
  }
  // Whether the server closed the connection: reads (and drops) whatever
  // it still had sent.
  bool ClosedByPeer() {
    ReadUntil([](const std::string&) { return false; });
    return closed_;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

inline int StatusOf(const std::string& response) {
  if (response.rfind("HTTP/1.1 ", 0) != 0 || response.size() < 12) return -1;
  return std::stoi(response.substr(9, 3));
}

// A whole request with the Host and Connection: close.
inline std::string Get(int port, const std::string& target, const std::string& headers = "") {
  Socket s(port);
  s.Send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         headers + "Connection: close\r\n\r\n");
  return s.ReadResponse();
}

inline std::string BodyOf(const std::string& response) {
  const auto end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

inline std::string HeaderOf(const std::string& response, const std::string& name) {
  const auto head = response.substr(0, response.find("\r\n\r\n"));
  const auto at = head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 4;
  return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace velkor::httptest
