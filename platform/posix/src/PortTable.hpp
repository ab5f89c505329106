// The open ports: each handle names one descriptor and keeps what termios
// has no place for (the time-outs record, the modem-line part of the DCB).
// Handles are never reused, so a stale handle cannot reach a later port.
#pragma once

#include <optional>

#include "PortClaim.hpp"

#include "velkor/platform.hpp"

namespace velkor::posix {

struct PortState {
  int fd = -1;
  TDCB dcb;
  TCommTimeouts timeouts;
  Claim claim;
  std::uint8_t vmin = 0;       // the line's VMIN: reply waits raise it
  bool lowLatencySet = false;  // the open turned the driver's low latency on
  // The reply wait in progress: when its reply is due and when it ends
  // (ExpectInput; 0 when not known).
  std::int64_t replyDueUs = 0;
  std::int64_t deadlineUs = 0;
};

THandle AddPort(const PortState& state);
std::optional<PortState> FindPort(THandle h);
// Replaces the record of an open port; false when h is not open.
bool UpdatePort(THandle h, const PortState& state);
// Forgets h and returns its record, whose descriptor and claim the caller
// releases.
std::optional<PortState> RemovePort(THandle h);

}  // namespace velkor::posix
