// Exclusive use of a serial device among all programs of the machine, checked
// before the device is opened: it must be a terminal device, no live process
// may hold its UUCP lock file, and no other process may have it open. What
// cannot be seen from here is listed in PORTS.md.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "velkor/PortId.hpp"

namespace velkor::posix {

struct Claim {
  dev_t device = 0;      // the device number, to check what open() reaches
  std::string lockFile;  // the lock file taken; empty when none could be made
};

// Refuses `path` with the reason in `error`, or takes its lock file.
std::optional<Claim> ClaimDevice(const std::string& path, OsError& error);
// Removes the lock file of a claim, if it is still ours.
void ReleaseClaim(const Claim& claim);

}  // namespace velkor::posix
