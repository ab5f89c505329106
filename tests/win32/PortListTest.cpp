// What SetupAPI's ids say of a COM port: USB vendor, product and serial
// number from the chains of instance ids real adapters have.
#include <gtest/gtest.h>

#include "velkor/Win32Ports.hpp"

namespace velkor {
namespace {

struct IdCase {
  const char* name;
  std::vector<std::string> ids;  // the port's instance id, then its parents'
  std::string hardwareId;
  std::string service;
  PortKind kind;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::string serial;
};

// clang-format off
const IdCase kCases[] = {
  // The vendor's bus driver puts the port under its own enumerator.
  {"FT232R", {"FTDIBUS\\VID_0403+PID_6001+A50285BIA\\0000", "USB\\VID_0403&PID_6001\\A50285BI",
              "USB\\ROOT_HUB30\\4&1F2D3C4&0&0"},
   "FTDIBUS\\COMPORT&VID_0403&PID_6001", "FTSER2K", PortKind::UsbAdapter, 0x0403, 0x6001, "A50285BI"},
  {"CP2102", {"USB\\VID_10C4&PID_EA60\\0001"}, "USB\\VID_10C4&PID_EA60&REV_0100", "silabser",
   PortKind::UsbAdapter, 0x10c4, 0xea60, "0001"},
  // No serial number: Windows makes the last part up from the port's place.
  {"CH340", {"USB\\VID_1A86&PID_7523\\5&2A5B3C1&0&2"}, "USB\\VID_1A86&PID_7523&REV_0254", "CH341SER_A64",
   PortKind::UsbAdapter, 0x1a86, 0x7523, ""},
  // One interface of a composite device: the serial is its parent's.
  {"CDC-ACM", {"USB\\VID_2341&PID_0043&MI_00\\6&1A2B3C&0&0000", "USB\\VID_2341&PID_0043\\85735313233351D0E1F1"},
   "USB\\VID_2341&PID_0043&MI_00", "usbser", PortKind::CdcAcm, 0x2341, 0x0043, "85735313233351D0E1F1"},
  {"lower case", {"usb\\vid_067b&pid_2303\\serial-1"}, "usb\\vid_067b&pid_2303", "Ser2pl",
   PortKind::UsbAdapter, 0x067b, 0x2303, "serial-1"},
  {"16550", {"ACPI\\PNP0501\\1"}, "ACPI\\PNP0501", "Serial", PortKind::BuiltinUart, {}, {}, ""},
  {"bad hex", {"USB\\VID_04G3&PID_60\\X"}, "USB\\VID_04G3", "", PortKind::UsbAdapter, {}, {}, "X"},
  {"other", {"BTHENUM\\{00001101-0000-1000-8000-00805F9B34FB}\\7&1&0"}, "BTHENUM\\{00001101}", "BTHMODEM",
   PortKind::Unknown, {}, {}, ""},
};
// clang-format on

TEST(PortIds, UsbIdentityFromTheInstanceIds) {
  for (const IdCase& c : kCases) {
    SCOPED_TRACE(c.name);
    PortInfo info;
    win32::ReadUsbIds(c.ids, info);
    EXPECT_EQ(info.vendorId, c.vid);
    EXPECT_EQ(info.productId, c.pid);
    EXPECT_EQ(info.serial, c.serial);
    EXPECT_EQ(win32::PortKindOf(c.hardwareId, c.service, info.vendorId.has_value()), c.kind);
  }
}

// The prefix's ports are hidden: whatever the system lists is a real COM name.
TEST(PortIds, TheListingEndsAndNamesOnlyComPorts) {
  for (const PortInfo& port : win32::ListComPorts()) {
    EXPECT_GE(port.comNumber, 1);
    EXPECT_LE(port.comNumber, 255);
    EXPECT_EQ(port.devicePath, "\\\\.\\COM" + std::to_string(port.comNumber));
  }
}

}  // namespace
}  // namespace velkor
