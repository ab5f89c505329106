// The COM ports Windows knows, opened or not, with what SetupAPI says of
// each: the friendly name, the USB vendor and product id, the serial number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/PortInfo.hpp"

namespace velkor::win32 {

// Every COM port of the Ports device class and the COM port interface, and
// every other COM name a serial driver has registered, by number.
std::vector<PortInfo> ListComPorts();

// What a port device's instance id and its parents' (nearest first) say of
// it: VID and PID from the first that names them; the serial number is the
// last part of the USB device's own id, unless Windows made that up (it
// then holds an "&").
void ReadUsbIds(const std::vector<std::string>& instanceIds, PortInfo& info);
// The kind of port from its first hardware id and its driver service.
PortKind PortKindOf(std::string_view hardwareId, std::string_view service, bool usbIds);

}  // namespace velkor::win32
