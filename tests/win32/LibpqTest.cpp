// libpq of the Windows build, compiled from Debian's PostgreSQL source
// package: the version Debian ships, and a connection to a port where
// nothing listens, refused with libpq's own text naming the server.
#include <gtest/gtest.h>
#include <libpq-fe.h>
// Before any windows.h, which would bring the old winsock.h.
#include <winsock2.h>

#include <string>

namespace {

// "15.18" of "15.18-0+deb12u1": libpq gives it as 150018.
int LibpqVersionOf(const std::string& debian) {
  const std::size_t dot = debian.find('.');
  return std::stoi(debian.substr(0, dot)) * 10000 + std::stoi(debian.substr(dot + 1));
}

TEST(DebianLibpq, IsTheVersionOfDebiansSource) {
  EXPECT_EQ(PQlibVersion(), LibpqVersionOf(VELKOR_LIBPQ_DEBIAN_VERSION));
  // No OpenSSL in this build.
  EXPECT_EQ(PQsslAttribute(nullptr, "library"), nullptr);
}

// A socket bound to a port of 127.0.0.1 and not listening: connections to
// it are refused, and no other program can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort() {
    WSADATA data{};
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof address;
    if (socket_ != INVALID_SOCKET &&
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~RefusingPort() {
    if (socket_ != INVALID_SOCKET) ::closesocket(socket_);
    if (started_) WSACleanup();
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

TEST(DebianLibpq, RefusedConnectionSaysWhyAndWhere) {
  const RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  const std::string port = std::to_string(refusing.port());
  PGconn* connection = PQconnectdb(
      ("host=127.0.0.1 port=" + port + " dbname=records user=station connect_timeout=10").c_str());
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(PQstatus(connection), CONNECTION_BAD);
  const std::string error = PQerrorMessage(connection);
  EXPECT_NE(error.find("connection to server at \"127.0.0.1\", port " + port + " failed"),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
  PQfinish(connection);
}

}  // namespace
