#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "SocketWait.hpp"

namespace velkor::line {

// A pipe that turns readable when raised, for poll beside the socket.
struct LineInterrupt::Wake {
  int read = -1;
  int write = -1;
};

LineInterrupt::LineInterrupt() : wake_(std::make_unique<Wake>()) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  }
  wake_->read = fds[0];
  wake_->write = fds[1];
}

LineInterrupt::~LineInterrupt() {
  close(wake_->read);
  close(wake_->write);
}

// One byte that nobody reads: the pipe stays readable from now on. A full
// pipe is raised already.
void LineInterrupt::Raise() {
  const char byte = 1;
  [[maybe_unused]] const ssize_t n = write(wake_->write, &byte, 1);
}

SocketWait WaitForSocket(int socket, bool forWrite, const LineInterrupt::Wake* wake,
                         std::chrono::milliseconds left, std::string& reason) {
  pollfd fds[2] = {{socket, static_cast<short>(forWrite ? POLLOUT : POLLIN), 0},
                   {wake != nullptr ? wake->read : -1, POLLIN, 0}};
  const int n = poll(fds, 2, static_cast<int>(left.count()));
  if (n < 0) {
    if (errno == EINTR) return SocketWait::NotYet;
    reason = std::strerror(errno);
    return SocketWait::Failed;
  }
  if (fds[1].revents != 0) return SocketWait::Interrupted;
  return n > 0 && fds[0].revents != 0 ? SocketWait::Ready : SocketWait::NotYet;
}

}  // namespace velkor::line
