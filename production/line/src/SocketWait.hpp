// The one wait of a connection that differs between the platforms: its
// socket, or a raised LineInterrupt, whichever comes first.
#pragma once

#include <chrono>
#include <string>

#include "velkor/line/LineStore.hpp"

namespace velkor::line {

enum class SocketWait {
  Ready,        // readable or writable as asked, or failed: libpq says which
  NotYet,       // nothing within `left`, or a signal came: wait again
  Interrupted,  // the interrupt was raised
  Failed,       // the wait itself failed; `reason` says why
};

SocketWait WaitForSocket(int socket, bool forWrite, const LineInterrupt::Wake* wake,
                         std::chrono::milliseconds left, std::string& reason);

}  // namespace velkor::line
