// The descriptor behind an open port handle, for a front end that waits on
// the port together with its own events. Reads and writes still go through
// the serial calls.
#pragma once

#include "velkor/platform.hpp"

namespace velkor::posix {

// -1 when h names no open port.
int PortDescriptor(THandle h);

}  // namespace velkor::posix
