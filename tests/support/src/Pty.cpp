/*
 * Opens a pseudo-terminal pair and lets a test talk through the master while the program under
 * test uses the slave by its path. The master never blocks, so Receive does its own waiting
 * against a deadline.
 */
#include "velkor/testing/Pty.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace velkor::testing {

Pty::Pty(PtyMode mode) {
  char name[256] = {};
  if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  slavePath_ = name;
  fcntl(master_, F_SETFD, FD_CLOEXEC);
  fcntl(slave_, F_SETFD, FD_CLOEXEC);
  // Receive reads before it polls; on a blocking master that read could hang past the deadline.
  fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  if (mode == PtyMode::Raw) {
    termios t{};
    tcgetattr(slave_, &t);
    cfmakeraw(&t);
    tcsetattr(slave_, TCSANOW, &t);
  }
}

Pty::~Pty() {
  CloseMaster();
  CloseSlave();
}

void Pty::Send(const std::string& bytes) const {
  if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("the pseudo-terminal took fewer bytes than sent");
  }
}

// Returns what came within the time, which may be fewer than n bytes or none.
std::string Pty::Receive(std::size_t n, int ms) const {
  using Clock = std::chrono::steady_clock;
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.size() < n) {
    char buf[256];
    const ssize_t r = read(master_, buf, std::min(sizeof buf, n - got.size()));
    if (r > 0) {
      got.append(buf, static_cast<std::size_t>(r));
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    pollfd p{master_, POLLIN, 0};
    // The extra millisecond rounds up, so a remainder of 300 us polls for 1 ms instead of spinning
    // with a timeout of 0.
    poll(&p, 1, static_cast<int>(left.count() / 1000) + 1);
  }
  return got;
}

termios Pty::MasterSettings() const {
  termios t{};
  tcgetattr(master_, &t);
  return t;
}

void Pty::CloseMaster() {
  if (master_ >= 0) close(master_);
  // The -1 lets the destructor run after an explicit close without closing the descriptor twice.
  master_ = -1;
}

void Pty::CloseSlave() {
  if (slave_ >= 0) close(slave_);
  slave_ = -1;
}

}  // namespace velkor::testing
