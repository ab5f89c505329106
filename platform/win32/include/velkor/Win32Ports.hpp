// The COM ports Windows knows, opened or not, with what SetupAPI says of
// each: the friendly name, the USB vendor and product id, the serial number.
#pragma once

#include <cstdint>
#include <vector>

#include "velkor/PortInfo.hpp"

namespace velkor::win32 {

// Every COM port of the Ports device class and the COM port interface, and
// every other COM name a serial driver has registered, by number.
std::vector<PortInfo> ListComPorts();

// GetLastError of this thread: why the last open failed.
std::uint32_t LastErrorCode();

}  // namespace velkor::win32
