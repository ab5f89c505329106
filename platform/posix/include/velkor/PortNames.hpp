// How "COM n" names a device on a POSIX machine. An operator's links in
// ${XDG_CONFIG_HOME:-$HOME/.config}/velkor-loader/ports/comN come first;
// without one, a fixed scheme over the machine's own serial devices applies
// (see docs/ports.md), unless VELKOR_PORT_MAP=links restricts COM n to the links.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velkor::posix {

struct ComPortEntry {
  int number = 0;
  std::string device;
  bool fromLink = false;

  bool operator==(const ComPortEntry&) const = default;
};

// Where the machine's devices are looked for; tests lay out a fake machine.
struct DeviceTree {
  enum class Scheme { Linux, MacOS };
  std::string dev = "/dev";
  std::string sysClassTty = "/sys/class/tty";
  std::string sys = "/sys";
  Scheme scheme = HostScheme();

  static Scheme HostScheme();
  // A Linux machine whose dev/ and sys/ are folders of `root`.
  static DeviceTree UnderRoot(const std::string& root) {
    return {root + "/dev", root + "/sys/class/tty", root + "/sys", Scheme::Linux};
  }
};

// The device path of COM n, or nothing when no device has that number.
std::optional<std::string> ResolveComPort(int n, const DeviceTree& tree = {});

// Every COM number in use, ascending.
std::vector<ComPortEntry> ListComPorts(const DeviceTree& tree = {});

// The folder of the operator's comN links.
std::string PortLinkDirectory();

}  // namespace velkor::posix
