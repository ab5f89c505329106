// --port by identity: "usb:VID:PID[:SERIAL]" and "serial:SERIAL" name the
// one port whose USB identity matches, so a technician can pick the
// controller's cable among several adapters.
#pragma once

#include <string>
#include <vector>

#include "velkor/PortInfo.hpp"

namespace velkor::cli {

struct PortSelection {
  std::string port;   // what the command then uses: "COM7" or a device path
  std::string error;  // not empty: a usage error, with what matched
};

// Resolves an identity form against `ports`; any other text comes back as typed.
PortSelection SelectPort(const std::string& text, const std::vector<PortInfo>& ports);
// The same against this machine's ports, listed only for an identity form.
PortSelection SelectPort(const std::string& text);

}  // namespace velkor::cli
