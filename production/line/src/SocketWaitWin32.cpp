// select is what Windows offers for libpq's socket (it reports a refused
// connection among the failed ones, which WSAPoll has not always done),
// and it cannot wait on anything but sockets: a raised interrupt is seen
// at the end of a slice.
#include <winsock2.h>

#include <algorithm>
#include <atomic>

#include "SocketWait.hpp"

namespace velkor::line {

namespace {

constexpr std::chrono::milliseconds kSlice{20};

}  // namespace

struct LineInterrupt::Wake {
  std::atomic<bool> raised{false};
};

LineInterrupt::LineInterrupt() : wake_(std::make_unique<Wake>()) {}

LineInterrupt::~LineInterrupt() = default;

void LineInterrupt::Raise() { wake_->raised = true; }

SocketWait WaitForSocket(int socket, bool forWrite, const LineInterrupt::Wake* wake,
                         std::chrono::milliseconds left, std::string& reason) {
  if (wake != nullptr && wake->raised) return SocketWait::Interrupted;
  const auto slice = std::min(left, kSlice);
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(static_cast<SOCKET>(socket), &ready);
  FD_SET(static_cast<SOCKET>(socket), &failed);
  timeval timeout{0, static_cast<long>(slice.count() * 1000)};
  const int n =
      select(0, forWrite ? nullptr : &ready, forWrite ? &ready : nullptr, &failed, &timeout);
  if (n == SOCKET_ERROR) {
    reason = "select failed (Windows Sockets error " + std::to_string(WSAGetLastError()) + ")";
    return SocketWait::Failed;
  }
  if (wake != nullptr && wake->raised) return SocketWait::Interrupted;
  return n > 0 ? SocketWait::Ready : SocketWait::NotYet;
}

}  // namespace velkor::line
