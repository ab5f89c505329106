// The loader against the real Linux serial drivers: Debian's kernel in a
// QEMU guest with emulated FTDI adapters (ftdi_sio) and a 16550 UART (8250),
// each wired to a velkor-sim on this host. The guest runs velkor-loader; the
// tests judge its output and what the simulators received.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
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

// A JSON field as text; "null" when it is not a string.
std::string Text(const json& value) {
  return value.is_string() ? value.get<std::string>() : "null";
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
      std::cout << "The guest's console"
                << (guest_->Running()
                        ? ""
                        : " (QEMU has ended, status " + std::to_string(guest_->ExitStatus()) + ")")
                << ":\n"
                << log << "\n";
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

// Updates at 9600 over the 16550 against a controller whose bytes take
// their wire time (QEMU's UART itself sends at once, as a USB adapter's
// driver takes a write at once): they succeed, and the transfer's time is
// printed beside its ideal, the wire time of its characters at 10 bits and
// its pauses, as `velkor-loader check` estimates it.
struct WireCase {
  const char* name;
  int code;
  std::size_t keep;  // bytes kept before the erased tail; 0: the whole image
  std::size_t idOffset;
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class VmWire : public Vm, public ::testing::WithParamInterface<WireCase> {};

TEST_P(VmWire, UpdateAt9600OverTheUart) {
  const WireCase& c = GetParam();
  const Bytes image = MakeImage(dir_.Path(), c.code, c.keep, c.idOffset);
  Sim& sim = StartSim("uart", {"--code", std::to_string(c.code), "--rates", "9600", "--wire-paced",
                               "--image-out", File("mcu.bin").string()});
  Boot(Uart(sim), {{"image.vkr", image}});
  WaitForDevices({"/dev/ttyS1"});

  const CommandResult check = Loader("--json check /data/image.vkr");
  ASSERT_EQ(check.status, 0) << check.out;
  const auto checks = JsonLines(check.out);
  ASSERT_FALSE(checks.empty()) << check.out;
  const json checked = checks.back();
  ASSERT_EQ(checked["fits"].size(), 1u) << check.out;
  const double ideal = checked["fits"][0]["estimated_seconds"]["9600"];

  const CommandResult update =
      Loader("--json update /data/image.vkr --port COM2", std::chrono::seconds(280));
  ASSERT_EQ(update.status, 0) << update.out;
  const auto objects = JsonLines(update.out);
  ASSERT_FALSE(objects.empty()) << update.out;
  const json& result = objects.back();
  EXPECT_EQ(result["outcome"], "updated") << result;
  EXPECT_EQ(result["line_rate"], 9600) << result;
  EXPECT_EQ(result["device_path"], "/dev/ttyS1") << result;
  const Bytes expected = sim::ExpectedImage(image, c.code);
  EXPECT_TRUE(testing::WaitUntil([&] { return ReadFileBytes(File("mcu.bin")) == expected; }))
      << "the controller does not hold the image";

  // The transfer: from the first MCU's start to the last one's end.
  std::optional<double> started;
  double ended = 0;
  for (const json& o : objects) {
    if (o["type"] != "event") continue;
    if (o["event"] == "mcu_started" && !started) started = o["time_us"].get<double>() / 1e6;
    if (o["event"] == "mcu_done") ended = o["time_us"].get<double>() / 1e6;
  }
  ASSERT_TRUE(started.has_value()) << update.out;
  const double transfer = ended - *started;
  std::printf(
      "%s at 9600 baud over the 16550: update %.2f s, transfer %.2f s against an ideal "
      "of %.2f s (%+.1f %%)\n",
      c.name, result["duration_s"].get<double>(), transfer, ideal,
      100.0 * (transfer - ideal) / ideal);
  RecordProperty("transfer_s", std::to_string(transfer));
  RecordProperty("ideal_s", std::to_string(ideal));
}

INSTANTIATE_TEST_SUITE_P(Families, VmWire,
                         ::testing::Values(
                             // All 55 blocks of 2,048 characters: the code byte at 0xFFE0 ends the
                             // programmed range, so the whole image is sent (about two minutes).
                             WireCase{"Family5", 6, 0, 0},
                             // Sixteen 64-character slices a block with 100 ms after each; two
                             // blocks of data.
                             WireCase{"Family6", 32, 0xC00 + 2 * 512, 0xBFC}),
                         [](const auto& info) { return std::string(info.param.name); });

// One change of the watched port, as vm-line-watch prints it.
struct LineSample {
  long long us;
  int rts;
  long long rx;
  long long tx;
};

// On an echoing link each command goes out with RTS raised, and RTS drops as
// soon as the command's echo is in. A process in the guest watches RTS and
// the driver's counters while `version` runs; the echo of each command is
// complete when the driver has received as many characters as it sent while
// RTS was on. The controller answers 40 ms after the echo, so an RTS that
// waits for the reply, or for an idle time-out, shows.
TEST_F(Vm, RtsDropsAsTheEchoArrives) {
  Sim& sim = StartSim("uart", {"--code", "2", "--echo", "--reply-delay", "40000"});
  Boot(Uart(sim));
  WaitForDevices({"/dev/ttyS1"});
  const CommandResult run = guest_->Run(
      "d=$(cat /sys/class/tty/ttyS1/dev) && mknod /tmp/watched c ${d%:*} ${d#*:} && "
      "{ vm-line-watch /tmp/watched 60 >/tmp/watch.log & w=$!; } && "
      "until grep -q watching /tmp/watch.log; do sleep 0.05; done && "
      "s=0; for i in 1 2 3 4 5 6 7 8 9; do velkor-loader version --port COM2 >>/tmp/version.log "
      "2>&1 || "
      "s=$?; done; "
      "kill $w; wait; cat /tmp/version.log; echo \"version status $s\"; cat /tmp/watch.log",
      std::chrono::seconds(60));
  ASSERT_EQ(run.status, 0) << run.out;
  ASSERT_NE(run.out.find("version status 0"), std::string::npos) << run.out;

  std::vector<LineSample> samples;
  std::istringstream in(run.out.substr(run.out.find("watching")));
  for (std::string line; std::getline(in, line);) {
    LineSample s{};
    if (std::sscanf(line.c_str(), "%lld %d %lld %lld", &s.us, &s.rts, &s.rx, &s.tx) == 4) {
      samples.push_back(s);
    }
  }
  std::vector<long long> lates;
  for (std::size_t on = 1; on < samples.size(); ++on) {
    if (samples[on].rts != 1 || samples[on - 1].rts != 0) continue;
    std::size_t off = on;
    while (off < samples.size() && samples[off].rts == 1) ++off;
    ASSERT_LT(off, samples.size()) << "RTS never dropped after " << samples[on].us << " us";
    // Before RTS went on: the counts the command and its echo add to.
    const LineSample& before = samples[on - 1];
    // Only what went out while RTS was seen on: opening a UART pulses RTS,
    // and the loader's first byte after it may show only with the drop.
    const long long sent = samples[off - 1].tx - before.tx;
    if (sent == 0) continue;
    std::size_t echoed = on;
    while (echoed <= off && samples[echoed].rx < before.rx + sent) ++echoed;
    ASSERT_LE(echoed, off) << "RTS dropped at " << samples[off].us << " us before the echo of "
                           << sent << " characters was in";
    lates.push_back(samples[off].us - samples[echoed].us);
  }
  ASSERT_FALSE(lates.empty()) << "no command was sent with RTS on:\n" << run.out;
  // An emulated machine now and then runs the loader late (11 ms once, on
  // 2 loaded cores): the typical drop is judged, and none may wait for an
  // idle time-out (kWindowlessIdleLimitMs) or the reply (40 ms).
  std::sort(lates.begin(), lates.end());
  const long long median = lates[lates.size() / 2];
  std::string all;
  for (const long long late : lates) all += " " + std::to_string(late);
  EXPECT_LE(median, 1500) << "drops after the echo, us:" << all << "\nRTS stayed on "
                          << median / 1000.0 << " ms (median of " << lates.size()
                          << " commands) after the echo reached the driver";
  EXPECT_LT(lates.back(), 15000) << "RTS stayed on " << lates.back() / 1000.0
                                 << " ms after an echo reached the driver";
}

// The adapter goes away in the middle of a transfer: the loader ends within
// 2 s with the failure text, its detail naming the device, status 1, and
// leaves no lock file. The 2 s count in the guest's own time from when its
// kernel removed the device: on a loaded host, QEMU and the guest's USB
// stack may take seconds to get there, which is not the loader's doing.
TEST_F(Vm, UnplugMidTransferEndsTheUpdate) {
  const Bytes image = MakeImage(dir_.Path(), 2);
  Sim& sim = StartSim("usb", {"--code", "2", "--reply-delay", "50000"});
  Boot(UsbAdapter("u1", sim, "VLKU0001"), {{"code2.vkr", image}});
  WaitForDevices({"/dev/ttyUSB0"});
  ASSERT_EQ(guest_
                ->Run("{ velkor-loader update /data/code2.vkr --port serial:VLKU0001 "
                      ">/tmp/update.out 2>/tmp/update.err; echo \"update ended $? "
                      "$(cut -d' ' -f1 /proc/uptime)\" >/dev/console; } &")
                .status,
            0);
  ASSERT_TRUE(guest_->WaitFor("grep -q -E '^[1-9][0-9]?% of MCU' /tmp/update.out",
                              std::chrono::seconds(60)))
      << guest_->Run("cat /tmp/update.out /tmp/update.err").out;

  // Notes the guest's uptime when the device node goes (10 ms steps, so the
  // watcher takes little of the guest's time from the loader).
  ASSERT_EQ(guest_
                ->Run("{ while [ -e /dev/ttyUSB0 ]; do sleep 0.01; done; "
                      "cut -d' ' -f1 /proc/uptime >/tmp/gone; } &")
                .status,
            0);
  const std::size_t mark = guest_->ConsoleSize();
  const json answer = guest_->Qmp("device_del", {{"id", "u1"}});
  ASSERT_TRUE(answer.contains("return")) << answer;
  const auto ended = guest_->WaitForConsole("update ended ", mark, std::chrono::seconds(20));
  ASSERT_TRUE(ended.has_value()) << "the loader did not end within 20 s of the unplug";
  ASSERT_TRUE(guest_->WaitForConsole("\n", guest_->ConsoleLog().find("update ended ", mark),
                                     std::chrono::seconds(5)));
  const std::string log = guest_->ConsoleLog();
  const std::size_t at = log.find("update ended ", mark) + std::string("update ended ").size();
  std::istringstream end(log.substr(at, log.find('\n', at) - at));
  int status = -1;
  double endedAt = 0;
  end >> status >> endedAt;
  EXPECT_EQ(status, 1);
  ASSERT_TRUE(guest_->WaitFor("test -s /tmp/gone", std::chrono::seconds(5)))
      << "the guest never saw /dev/ttyUSB0 go";
  const double goneAt = std::stod(guest_->Run("cat /tmp/gone").out);
  EXPECT_LT(endedAt - goneAt, 2.0)
      << "the loader ended " << endedAt - goneAt << " s after the guest removed the device";

  const CommandResult err = guest_->Run("cat /tmp/update.err");
  EXPECT_NE(err.out.find(kFailed + "\nvelkor-loader: "), std::string::npos) << err.out;
  const std::size_t detail = err.out.find("velkor-loader: ");
  ASSERT_NE(detail, std::string::npos) << err.out;
  EXPECT_NE(err.out.find("/dev/ttyUSB0", detail), std::string::npos)
      << "the detail does not name the device:\n"
      << err.out;
  const CommandResult locks = guest_->Run("ls -A /run/lock");
  EXPECT_EQ(locks.status, 0) << locks.out;
  EXPECT_EQ(locks.out.find("LCK.."), std::string::npos) << locks.out;
}

// Station mode on a port with no unit yet: each adapter that arrives is
// flashed, and the records keep each unit's serial number.
TEST_F(Vm, StationFlashesEachArrivingAdapter) {
  const Bytes image = MakeImage(dir_.Path(), 2, 0x280);
  Sim& one = StartSim("one", {"--code", "2", "--image-out", File("one.bin").string()});
  Sim& two = StartSim("two", {"--code", "2", "--image-out", File("two.bin").string()});
  std::vector<std::string> wires = Wire("wone", one);
  const auto more = Wire("wtwo", two);
  wires.insert(wires.end(), more.begin(), more.end());
  Boot(wires, {{"code2.vkr", image}});
  ASSERT_EQ(
      guest_
          ->Run("{ velkor-loader --json station /data/code2.vkr --loop --port COM33 --records "
                "/tmp/records.db >/tmp/station.out 2>/tmp/station.err & } && "
                "echo $! >/tmp/station.pid")
          .status,
      0);
  const auto count = [&](const std::string& text) {
    return "[ $(grep -c '" + text + "' /tmp/station.out) -ge ";
  };
  const auto outputs = [&] { return guest_->Run("cat /tmp/station.out /tmp/station.err").out; };
  ASSERT_TRUE(guest_->WaitFor(count("waiting_for_unit") + "1 ]")) << outputs();

  for (const auto& [unit, chardev, serial] :
       {std::tuple{1, "wone", "VLKUNIT1"}, std::tuple{2, "wtwo", "VLKUNIT2"}}) {
    const std::string id = "unit" + std::to_string(unit);
    const json added = guest_->Qmp("device_add", {{"driver", "usb-serial"},
                                                  {"id", id},
                                                  {"bus", "xhci.0"},
                                                  {"chardev", chardev},
                                                  {"serial", serial}});
    ASSERT_TRUE(added.contains("return")) << added;
    ASSERT_TRUE(guest_->WaitFor(count("\"type\":\"result\"") + std::to_string(unit) + " ]",
                                std::chrono::seconds(60)))
        << outputs();
    // The operator takes the unit off; the station waits for the next.
    const json removed = guest_->Qmp("device_del", {{"id", id}});
    ASSERT_TRUE(removed.contains("return")) << removed;
    ASSERT_TRUE(guest_->WaitFor(count("waiting_for_unit") + std::to_string(unit + 1) + " ]",
                                std::chrono::seconds(30)))
        << outputs();
  }
  // Ctrl-C is the end of a loop.
  ASSERT_EQ(guest_->Run("kill -INT $(cat /tmp/station.pid)").status, 0);
  ASSERT_TRUE(guest_->WaitFor(R"(grep -q "\"command\":\"station\"" /tmp/station.out)"))
      << outputs();

  const Bytes expected = sim::ExpectedImage(image, 2);
  EXPECT_EQ(ReadFileBytes(File("one.bin")), expected);
  EXPECT_EQ(ReadFileBytes(File("two.bin")), expected);
  const CommandResult records = Loader("records --records /tmp/records.db --json");
  ASSERT_EQ(records.status, 0) << records.out;
  std::vector<std::pair<std::string, std::string>> rows;
  for (const json& r : JsonLines(records.out)) {
    if (r["type"] == "record") rows.emplace_back(Text(r["usb_serial"]), Text(r["outcome"]));
  }
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"VLKUNIT1", "updated"},
                                                                    {"VLKUNIT2", "updated"}}))
      << records.out;
}

// The FTDI latency timer at 16 ms: verbose output says so, the update runs
// with it lowered, and the adapter has its 16 ms again once the loader is
// done.
TEST_F(Vm, LatencyTimerIsLoweredForTheRunOnly) {
  const Bytes image = MakeImage(dir_.Path(), 2, 0x280);
  Sim& sim = StartSim("usb", {"--code", "2", "--image-out", File("mcu.bin").string()});
  Boot(UsbAdapter("u1", sim, "VLKL0001"), {{"code2.vkr", image}});
  WaitForDevices({"/dev/ttyUSB0"});
  const std::string timer = "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer";
  ASSERT_EQ(guest_->Run("echo 16 >" + timer + " && cat " + timer).out, "16\n");

  const CommandResult run = guest_->Run(
      "{ while :; do cat " + timer + "; sleep 0.02; done >/tmp/timer.log & w=$!; } && " +
          "velkor-loader -v update /data/code2.vkr --port serial:VLKL0001 2>&1; s=$?; " +
          "kill $w; wait; echo \"update status $s\"; echo during: $(sort -u /tmp/timer.log); " +
          "echo after: $(cat " + timer + ")",
      std::chrono::seconds(60));
  ASSERT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("update status 0"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("the FTDI latency timer is 16 ms"), std::string::npos) << run.out;
  EXPECT_TRUE(std::regex_search(run.out, std::regex("\nduring: ([0-9]+ )*1( |\n)"))) << run.out;
  EXPECT_NE(run.out.find("\nafter: 16\n"), std::string::npos) << run.out;
  EXPECT_TRUE(testing::WaitUntil(
      [&] { return ReadFileBytes(File("mcu.bin")) == sim::ExpectedImage(image, 2); }));
}

}  // namespace
}  // namespace velkor::vm
