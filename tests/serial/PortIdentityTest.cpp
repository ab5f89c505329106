// Who each serial device is, read from a fake Linux machine laid out as the
// kernel and udev lay out real adapters (tests/fixtures/machine).
#include <gtest/gtest.h>

#include <fstream>

#include "velkor/PortIdentity.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using posix::DeviceTree;
using posix::IdentifyDevice;
using posix::ListPortInfo;
using testing::LinkedPorts;
using testing::Pty;
using testing::ScopedEnv;
using testing::TempDir;

const fs::path kMachine = VELKOR_FIXTURES_DIR "/machine";

struct Expected {
  std::string tty;
  std::int64_t com;
  PortKind kind;
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::optional<int> interfaceNumber;
  std::string driver;
  std::string byId;  // name in dev/serial/by-id, or ""
  std::optional<int> latency;
};

// clang-format off
const Expected kDevices[] = {
  // 16550A on the PNP bus; ttyS1 has no UART behind it and is no port.
  {"ttyS0",   1, PortKind::BuiltinUart, {}, {}, "", "", "", {}, "serial", "", {}},
  {"ttyUSB0", 33, PortKind::UsbAdapter, 0x0403, 0x6001, "FTDI", "FT232R USB UART", "A50285BI", 0,
   "ftdi_sio", "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", 16},
  {"ttyUSB1", 34, PortKind::UsbAdapter, 0x10c4, 0xea60, "Silicon Labs",
   "CP2102 USB to UART Bridge Controller", "0001", 0, "cp210x",
   "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0", {}},
  {"ttyUSB2", 35, PortKind::UsbAdapter, 0x067b, 0x2303, "Prolific Technology Inc.",
   "USB-Serial Controller", "", 0, "pl2303", "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0", {}},
  // No manufacturer and no serial number, as many CH340 boards.
  {"ttyUSB3", 36, PortKind::UsbAdapter, 0x1a86, 0x7523, "", "USB2.0-Serial", "", 0, "ch341",
   "usb-1a86_USB2.0-Serial-if00-port0", {}},
  // One USB device, two interfaces: the same identity twice.
  {"ttyUSB4", 37, PortKind::UsbAdapter, 0x0403, 0x6010, "FTDI", "Dual RS232-HS", "FTWX9KQ2", 0,
   "ftdi_sio", "usb-FTDI_Dual_RS232-HS_FTWX9KQ2-if00-port0", 1},
  {"ttyUSB5", 38, PortKind::UsbAdapter, 0x0403, 0x6010, "FTDI", "Dual RS232-HS", "FTWX9KQ2", 1,
   "ftdi_sio", "usb-FTDI_Dual_RS232-HS_FTWX9KQ2-if01-port0", {}},
  // No idProduct, manufacturer, driver or by-id link; spaces, UTF-8 and a stray byte.
  {"ttyUSB6", 39, PortKind::UsbAdapter, 0x0403, {}, "", "FT231X USB UART", "BENCH 7 \xC3\xA9\xFF", 0,
   "", "", {}},
  {"ttyACM0", 65, PortKind::CdcAcm, 0x2341, 0x0043, "Arduino (www.arduino.cc)", "",
   "85735313233351D0E1F1", 0, "cdc_acm", "usb-Arduino__www.arduino.cc__0043_85735313233351D0E1F1-if00", {}},
};
// clang-format on

void ExpectIdentity(const PortInfo& got, const Expected& want, const DeviceTree& tree) {
  SCOPED_TRACE(want.tty);
  EXPECT_EQ(got.comNumber, want.com);
  EXPECT_EQ(got.devicePath, tree.dev + "/" + want.tty);
  EXPECT_EQ(got.kind, want.kind);
  EXPECT_EQ(got.vendorId, want.vid);
  EXPECT_EQ(got.productId, want.pid);
  EXPECT_EQ(got.manufacturer, want.manufacturer);
  EXPECT_EQ(got.product, want.product);
  EXPECT_EQ(got.serial, want.serial);
  EXPECT_EQ(got.interfaceNumber, want.interfaceNumber);
  EXPECT_EQ(got.driver, want.driver);
  EXPECT_EQ(got.stablePath, want.byId.empty() ? "" : tree.dev + "/serial/by-id/" + want.byId);
  EXPECT_EQ(got.latencyTimerMs, want.latency);
  if (want.latency) {
    EXPECT_EQ(got.latencyTimerFile,
              tree.sys + "/bus/usb-serial/devices/" + want.tty + "/latency_timer");
  }
  EXPECT_FALSE(got.fromLink);
}

TEST(PortIdentity, EachAdapterOfTheFakeMachineIsKnownBySysfs) {
  LinkedPorts noLinks;
  ScopedEnv map("VELKOR_PORT_MAP", std::nullopt);
  const DeviceTree tree = DeviceTree::UnderRoot(kMachine.string());
  const std::vector<PortInfo> ports = ListPortInfo(tree);
  ASSERT_EQ(ports.size(), std::size(kDevices));
  for (std::size_t i = 0; i < ports.size(); ++i) ExpectIdentity(ports[i], kDevices[i], tree);
}

TEST(PortIdentity, LinksAndStablePathsLeadToTheDevice) {
  LinkedPorts ports;
  Pty pty;
  const DeviceTree tree = DeviceTree::UnderRoot(kMachine.string());
  ports.Link(3, kMachine / "dev" / "ttyACM0");
  ports.Link(4, kMachine / "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
  ports.Link(5, pty.SlavePath());
  ports.Link(6, "missing-device");

  const std::vector<PortInfo> listed = ListPortInfo(tree);
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[0].kind, PortKind::CdcAcm);
  EXPECT_EQ(listed[0].serial, "85735313233351D0E1F1");
  EXPECT_EQ(listed[1].kind, PortKind::UsbAdapter);
  EXPECT_EQ(listed[1].serial, "A50285BI");
  // A pseudo-terminal, or nothing at all: a link the system knows nothing of.
  EXPECT_EQ(listed[2].kind, PortKind::Link);
  EXPECT_EQ(listed[2].devicePath, pty.SlavePath());
  EXPECT_EQ(listed[3].kind, PortKind::Link);
  for (const PortInfo& port : listed) EXPECT_TRUE(port.fromLink) << port.devicePath;

  EXPECT_EQ(IdentifyDevice(pty.SlavePath(), tree).kind, PortKind::Unknown);
  EXPECT_EQ(
      IdentifyDevice(tree.dev + "/serial/by-id/usb-1a86_USB2.0-Serial-if00-port0", tree).productId,
      0x7523);
}

// A tree broken in the ways a real one can be: listed with what is known.
TEST(PortIdentity, OddTreesGiveWhatIsThereAndNoMore) {
  TempDir root;
  fs::copy(kMachine, root.Path(), fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const DeviceTree tree = DeviceTree::UnderRoot(root.Path().string());
  const fs::path usb = root.Path() / "sys/devices/pci0000:00/0000:00:14.0/usb1";
  std::ofstream(usb / "1-2/idVendor") << "10g4\n";                       // not hex
  std::ofstream(usb / "1-4/serial") << std::string(100000, 'S');         // far too long
  std::ofstream(usb / "1-1/1-1:1.0/ttyUSB0/latency_timer") << "-3\n";    // not a number
  fs::remove_all(usb / "1-3");                                           // unplugged mid-read
  fs::create_symlink("ttyUSB7", root.Path() / "sys/class/tty/ttyUSB7");  // a loop
  std::ofstream(root.Path() / "dev/ttyUSB7") << "";
  fs::remove_all(root.Path() / "dev/serial/by-id");
  std::ofstream(root.Path() / "dev/serial/by-id") << "not a folder";

  const PortInfo cp2102 = IdentifyDevice(tree.dev + "/ttyUSB1", tree);
  EXPECT_EQ(cp2102.kind, PortKind::UsbAdapter);
  EXPECT_EQ(cp2102.vendorId, std::nullopt);
  EXPECT_EQ(cp2102.productId, 0xea60);
  EXPECT_EQ(cp2102.stablePath, "");
  EXPECT_EQ(IdentifyDevice(tree.dev + "/ttyUSB3", tree).serial, std::string(512, 'S'));
  const PortInfo ftdi = IdentifyDevice(tree.dev + "/ttyUSB0", tree);
  EXPECT_EQ(ftdi.serial, "A50285BI");
  EXPECT_EQ(ftdi.latencyTimerMs, std::nullopt);
  EXPECT_EQ(IdentifyDevice(tree.dev + "/ttyUSB2", tree).kind, PortKind::Unknown);
  EXPECT_EQ(IdentifyDevice(tree.dev + "/ttyUSB7", tree).kind, PortKind::Unknown);
}

}  // namespace
}  // namespace velkor
