// libpq of the Windows build, compiled from Debian's PostgreSQL source
// package: the version Debian ships, and a connection to a port where
// nothing listens, refused with libpq's own text naming the server.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <string>

#include "RefusingPort.hpp"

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

TEST(DebianLibpq, RefusedConnectionSaysWhyAndWhere) {
  const velkor::wintest::RefusingPort refusing;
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
