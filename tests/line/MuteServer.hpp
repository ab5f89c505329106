// A server that takes connections on its Unix socket and never answers.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "velkor/testing/TempDir.hpp"

namespace velkor::testing {

class MuteServer {
 public:
  MuteServer() : listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_GE(listener_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one byte short of the array, so the zeroed address keeps its final NUL.
    dir_.Path(".s.PGSQL.5432").copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    // Nothing calls accept: the kernel completes a client's connect from this backlog, and the
    // client then waits for a reply.
    EXPECT_EQ(listen(listener_, 4), 0);
  }
  ~MuteServer() { close(listener_); }
  MuteServer(const MuteServer&) = delete;
  MuteServer& operator=(const MuteServer&) = delete;

  // No port is given, so libpq's default 5432 applies and matches the socket's file name.
  std::string Server() const {
    return "host=" + dir_.Path().string() + " dbname=line user=station";
  }

 private:
  TempDir dir_;
  int listener_;
};

}  // namespace velkor::testing
