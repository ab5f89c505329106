// The loader against the real Linux serial drivers: Debian's kernel in a
// QEMU guest with emulated FTDI adapters (ftdi_sio) and a 16550 UART (8250),
// each wired to a velkor-sim on this host. The guest runs velkor-loader; the
// tests judge its output and what the simulators received.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Guest.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/TempDir.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::vm {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ReadFileBytes;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

const std::string kComplete = "Update Complete. Turn off power.";
const std::string kFailed =
    "Firmware update failed. Cycle power to motor controller and try again!";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<json> JsonLines(const std::string& text) {
  std::vector<json> objects;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto o = json::parse(line, nullptr, false);
    if (!o.is_discarded() && o.is_object()) objects.push_back(std::move(o));
  }
  return objects;
}

// A sample image of velkor-sim's for `code`; with `keep`, everything past
// that many bytes is erased (0xFF) but the code byte at `idOffset`, so that
// only the first blocks are sent.
Bytes MakeImage(const fs::path& dir, int code, std::size_t keep = 0, std::size_t idOffset = 0) {
  const fs::path path = dir / ("code" + std::to_string(code) + ".vkr");
  const auto r = testing::RunProgram(
      {VELKOR_SIM_EXE, "make-image", "--code", std::to_string(code), "--out", path.string()},
      testing::CurrentEnvironment());
  if (r.status != 0) throw std::runtime_error("make-image: " + r.err);
  Bytes bytes = ReadFileBytes(path);
  for (std::size_t i = keep; keep > 0 && i < bytes.size(); ++i) {
    if (i != idOffset) bytes[i] = 0xFF;
  }
  return bytes;
}

class Vm : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path guest = VELKOR_VM_GUEST_DIR;
    if (fs::exists(guest / "unavailable")) GTEST_SKIP() << ReadText(guest / "unavailable");
    image_ = {guest / "vmlinuz", guest / "initrd.gz"};
    if (!fs::exists(image_.kernel) || !fs::exists(image_.initrd)) {
      GTEST_SKIP() << "no guest image in " << guest << " (the vm.guest test makes it)";
    }
  }

  // What the guest's console showed, with the test's failures.
  void TearDown() override {
    if (HasFailure() && guest_) {
      std::string log = guest_->ConsoleLog();
      if (log.size() > 20000) log = "...\n" + log.substr(log.size() - 20000);
      std::cout << "The guest's console:\n" << log << "\n";
    }
  }

  fs::path File(const std::string& name) const { return dir_.Path() / name; }

  // A controller for one emulated device; its stderr in sim-NAME.log.
  Sim& StartSim(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), VELKOR_SIM_EXE);
    args.push_back("--quiet");
    sims_.push_back(std::make_unique<Sim>(args, File("sim-" + name + ".log")));
    if (sims_.back()->PtyPath().empty()) {
      throw std::runtime_error("velkor-sim " + name +
                               " did not start: " + ReadText(File("sim-" + name + ".log")));
    }
    return *sims_.back();
  }

  // The host side of a device: a serial chardev on the simulator's terminal.
  static std::vector<std::string> Wire(const std::string& id, const Sim& sim) {
    return {"-chardev", "serial,id=" + id + ",path=" + sim.PtyPath()};
  }
  // An FTDI adapter on the guest's xHCI controller.
  static std::vector<std::string> UsbAdapter(const std::string& id, const Sim& sim,
                                             const std::string& serial) {
    auto args = Wire("w" + id, sim);
    args.insert(args.end(), {"-device", UsbAdapterDevice(id, "w" + id, serial)});
    return args;
  }
  static std::string UsbAdapterDevice(const std::string& id, const std::string& chardev,
                                      const std::string& serial) {
    return "usb-serial,id=" + id + ",bus=xhci.0,chardev=" + chardev + ",serial=" + serial;
  }
  // A 16550 at the second legacy address: ttyS1 in the guest, COM2.
  static std::vector<std::string> Uart(const Sim& sim) {
    auto args = Wire("wuart", sim);
    args.insert(args.end(), {"-device", "isa-serial,chardev=wuart,index=1"});
    return args;
  }

  // Boots a guest with these devices (and an xHCI controller for adapters);
  // a failed boot fails the test with the guest's console log.
  Guest& Boot(std::vector<std::string> devices, const std::map<std::string, Bytes>& files = {}) {
    devices.insert(devices.begin(), {"-device", "qemu-xhci,id=xhci"});
    guest_ = std::make_unique<Guest>(image_, dir_.Path(), devices, files);
    if (!guest_->Boot()) {
      throw std::runtime_error("the guest did not come up; its console:\n" + guest_->ConsoleLog());
    }
    return *guest_;
  }

  // Waits for the guest's drivers to have made every one of these devices.
  void WaitForDevices(const std::vector<std::string>& devices) {
    std::string test = "true";
    for (const auto& d : devices) test += " && [ -e " + d + " ]";
    ASSERT_TRUE(guest_->WaitFor(test))
        << "no " << ::testing::PrintToString(devices) << " in the guest; its console:\n"
        << guest_->ConsoleLog();
  }

  CommandResult Loader(const std::string& args,
                       std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return guest_->Run("velkor-loader " + args, limit);
  }

  TempDir dir_;
  GuestImage image_;
  // The simulators outlive the guest, whose devices they serve.
  std::vector<std::unique_ptr<Sim>> sims_;
  std::unique_ptr<Guest> guest_;
};

// Two adapters told apart by their serial numbers and a built-in UART: the
// listing shows what the drivers made of them, a serial number picks one
// adapter's controller, and --usb-only never writes to the UART.
TEST_F(Vm, AdaptersAndUartAreListedAndPickedByIdentity) {
  const Bytes image = MakeImage(dir_.Path(), 2, 0x280);
  Sim& a = StartSim("a", {"--code", "2", "--received-out", File("a.rx").string()});
  Sim& b = StartSim("b", {"--code", "2", "--received-out", File("b.rx").string(), "--image-out",
                          File("b.bin").string()});
  Sim& uart = StartSim("uart", {"--code", "2", "--received-out", File("uart.rx").string()});
  std::vector<std::string> devices = UsbAdapter("ua", a, "VLKA0001");
  for (auto more : {UsbAdapter("ub", b, "VLKB0002"), Uart(uart)}) {
    devices.insert(devices.end(), more.begin(), more.end());
  }
  Boot(devices, {{"code2.vkr", image}});
  WaitForDevices({"/dev/ttyUSB0", "/dev/ttyUSB1", "/dev/ttyS1"});

  // Each adapter's latency timer at a value of its own, through the driver.
  const std::string timers = "/sys/bus/usb-serial/devices/ttyUSB";
  ASSERT_EQ(
      guest_->Run("echo 16 >" + timers + "0/latency_timer && echo 5 >" + timers + "1/latency_timer")
          .status,
      0);

  const CommandResult listed = Loader("ports --json");
  ASSERT_EQ(listed.status, 0) << listed.out;
  const auto objects = JsonLines(listed.out);
  ASSERT_FALSE(objects.empty()) << listed.out;
  const json& result = objects.back();
  ASSERT_EQ(result["type"], "result") << listed.out;
  std::map<std::string, json> byDevice;
  for (const json& port : result["ports"]) byDevice[port["device_path"]] = port;
  std::set<std::string> serials;
  for (const auto& [device, latency] : {std::pair{"/dev/ttyUSB0", 16}, {"/dev/ttyUSB1", 5}}) {
    ASSERT_TRUE(byDevice.contains(device)) << listed.out;
    const json& port = byDevice[device];
    EXPECT_EQ(port["kind"], "usb") << port;
    EXPECT_EQ(port["usb_vid"], "0403") << port;
    EXPECT_EQ(port["usb_pid"], "6001") << port;
    EXPECT_EQ(port["driver"], "ftdi_sio") << port;
    EXPECT_EQ(port["latency_timer_ms"], latency) << port;
    if (port["usb_serial"].is_string()) serials.insert(port["usb_serial"]);
  }
  EXPECT_EQ(serials, (std::set<std::string>{"VLKA0001", "VLKB0002"})) << listed.out;
  ASSERT_TRUE(byDevice.contains("/dev/ttyS1")) << listed.out;
  const json& uartPort = byDevice["/dev/ttyS1"];
  EXPECT_EQ(uartPort["com_number"], 2) << uartPort;
  EXPECT_EQ(uartPort["kind"], "uart") << uartPort;
  EXPECT_TRUE(uartPort["usb_vid"].is_null()) << uartPort;
  EXPECT_FALSE(byDevice.contains("/dev/ttyS0")) << "the console is listed:\n" << listed.out;

  // The same identity in the listing for people, and the note on the
  // adapter whose timer holds replies back.
  const CommandResult listing = Loader("ports");
  ASSERT_EQ(listing.status, 0) << listing.out;
  for (const auto& [device, latency] : {std::pair{"/dev/ttyUSB0", 16}, {"/dev/ttyUSB1", 5}}) {
    const json& port = byDevice[device];
    const std::string com = port.value("port", "");
    EXPECT_TRUE(std::regex_search(
        listing.out,
        std::regex("(^|\n)" + com + " +" + device + " +USB adapter +0403:6001 +serial " +
                   port.value("usb_serial", "?") + " .*driver ftdi_sio +latency " +
                   std::to_string(latency) + " ms")))
        << listing.out;
  }
  EXPECT_NE(listing.out.find(byDevice["/dev/ttyUSB0"].value("port", "") +
                             ": the FTDI latency timer is 16 ms, so every reply waits"),
            std::string::npos)
      << listing.out;
  EXPECT_TRUE(std::regex_search(listing.out, std::regex("(^|\n)COM2 +/dev/ttyS1 +built-in UART")))
      << listing.out;

  const CommandResult update = Loader("update /data/code2.vkr --port serial:VLKB0002");
  EXPECT_EQ(update.status, 0) << update.out;
  EXPECT_NE(update.out.find(kComplete), std::string::npos) << update.out;
  const Bytes expected = sim::ExpectedImage(image, 2);
  EXPECT_TRUE(testing::WaitUntil([&] { return ReadFileBytes(File("b.bin")) == expected; }))
      << "the controller behind VLKB0002 does not hold the image";
  EXPECT_TRUE(ReadFileBytes(File("a.rx")).empty())
      << "the other adapter's controller was written to";

  // Auto-detect over COM1 to COM255, USB adapters only: one of the two
  // adapters answers, and the UART's controller hears nothing.
  const CommandResult usbOnly = Loader("--json version --usb-only");
  EXPECT_EQ(usbOnly.status, 0) << usbOnly.out;
  int tried = 0;
  for (const json& o : JsonLines(usbOnly.out)) {
    if (o["type"] == "event" && o["event"] == "port_tried" && o["device_path"].is_string()) {
      ++tried;
      EXPECT_TRUE(o["device_path"].get<std::string>().starts_with("/dev/ttyUSB")) << o;
    }
  }
  EXPECT_GT(tried, 0) << usbOnly.out;
  EXPECT_TRUE(ReadFileBytes(File("uart.rx")).empty()) << "--usb-only wrote to the UART";

  // The UART's controller was there to be found all along.
  const CommandResult onUart = Loader("version --port COM2");
  EXPECT_EQ(onUart.status, 0) << onUart.out;
  EXPECT_FALSE(ReadFileBytes(File("uart.rx")).empty());
}

}  // namespace
}  // namespace velkor::vm
