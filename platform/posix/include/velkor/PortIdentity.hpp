// Who a serial device is, from sysfs: the tty's device, its USB interface
// and USB device (see the README for why sysfs and not libudev). Reads only
// attribute files, so a fake tree under DeviceTree::UnderRoot serves as well.
#pragma once

#include <string>
#include <vector>

#include "velkor/PortInfo.hpp"
#include "velkor/PortNames.hpp"

namespace velkor::posix {

// What sysfs knows of the tty that `devicePath` is or links to (a by-id path,
// a comN link's target). Only kind, identity, stable path, driver and latency
// are filled in; a device sysfs does not know is PortKind::Unknown.
PortInfo IdentifyDevice(const std::string& devicePath, const DeviceTree& tree = {});

// Every COM port of ListComPorts, in its order, with its identity.
std::vector<PortInfo> ListPortInfo(const DeviceTree& tree = {});

// The tree the listing reads: the system's, or for the tests a fake machine
// under $VELKOR_TEST_DEVICE_ROOT (a folder with dev/ and sys/ laid out as
// Linux does). Opening a port never reads it.
DeviceTree ListingTree();

}  // namespace velkor::posix
