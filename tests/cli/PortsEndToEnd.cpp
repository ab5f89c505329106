// `ports` and choosing a port by USB identity, end to end: the real program
// over the fake Linux machine of tests/fixtures (VELKOR_TEST_DEVICE_ROOT),
// with velkor-sim on pseudo-terminals standing in for plugged-in adapters.
// Nothing here names a real device: the machine's devices are plain files
// or links to the test's own terminals.
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "velkor/testing/Process.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::IsolatedEnvironment;
using testing::LastLine;
using testing::Lines;
using testing::Pty;
using testing::RunProgram;
using testing::RunResult;
using testing::SimProcess;
using testing::TempDir;

// Runs the loader as a child process against a folder tree that plays the part of the machine's
// devices, and judges its status, text, JSON and the files left behind. The fixture's Loader hands
// over the tree through the environment; Link gives a device a COM number in the test's
// configuration folder, and Plug puts a simulator's terminal in place of a device file.
// CopyMachine has to come before Plug, because until then the fixture points at the shared tree
// and Plug deletes files in it. The handle Plug returns has to be kept while the loader runs.
const std::string kLoader = VELKOR_LOADER_EXE;
const std::string kSim = VELKOR_SIM_EXE;
const fs::path kMachine = VELKOR_FIXTURES_DIR "/machine";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// GoogleTest builds a new fixture object for each test, so the temporary folder, the links in it
// and the choice of machine start afresh.
class Ports : public ::testing::Test {
 protected:
  // Only the test's links name COM ports, as in every test; with
  // `scheme`, the fixed scheme names the fake machine's devices as well.
  RunResult Loader(std::vector<std::string> args, bool scheme = false) {
    // Link writes below this same "config" folder; if the two paths differ, the loader does not
    // see the test's COM numbers.
    std::vector<std::string> env = IsolatedEnvironment(dir_.Path() / "config");
    // std::erase removes entries equal to the whole string, so the setting must be spelt exactly
    // as the environment has it. Without it ttyS0 is COM1, ttyUSB0 is COM33 and ttyACM0 is COM65.
    if (scheme) std::erase(env, "VELKOR_PORT_MAP=links");
    env.push_back("VELKOR_TEST_DEVICE_ROOT=" + machine_.string());
    args.insert(args.begin(), kLoader);
    RunResult r = RunProgram(args, env);
    EXPECT_FALSE(r.timedOut) << "velkor-loader did not end";
    return r;
  }

  // A copy of the fake machine that the test may plug controllers into.
  void CopyMachine() {
    // Loader and Device both go by machine_, so from here on they use the copy.
    machine_ = dir_.Path() / "machine";
    // copy_symlinks copies a link as a link instead of the file it leads to, which keeps the tree
    // as the fixture has it.
    fs::copy(kMachine, machine_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::path Device(const std::string& tty) const { return machine_ / "dev" / tty; }

  // A controller behind the fake machine's device `tty`.
  std::unique_ptr<SimProcess> Plug(const std::string& tty, const std::vector<std::string>& args) {
    auto sim = std::make_unique<SimProcess>(kSim, args, IsolatedEnvironment(dir_.Path()),
                                            dir_.Path() / (tty + ".log"));
    // The function returns a value, so ASSERT cannot be used here; the exception ends the test
    // before a link to an empty path is made.
    if (sim->PtyPath().empty()) throw std::runtime_error("velkor-sim did not start");
    // create_symlink fails on a name that exists, so the placeholder file has to go first.
    fs::remove(Device(tty));
    fs::create_symlink(sim->PtyPath(), Device(tty));
    return sim;
  }

  // The link is named com and the number, such as com3 for COM3. The target need not exist, which
  // is how a test makes an unplugged device; linking the same number twice in one test throws.
  void Link(int n, const fs::path& target) const {
    const fs::path folder = dir_.Path() / "config" / "velkor-loader" / "ports";
    fs::create_directories(folder);
    fs::create_symlink(target, folder / ("com" + std::to_string(n)));
  }

  fs::path File(const std::string& name) const { return dir_.Path() / name; }

 private:
  TempDir dir_;
  fs::path machine_ = kMachine;
};

// Compares the complete listing, so a changed order, an extra line or a different spacing fails as
// well as a wrong value.
TEST_F(Ports, EachAdapterOnOneLineWithItsIdentity) {
  const RunResult r = Loader({"ports"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string d = kMachine.string() + "/dev/";
  const std::string id = d + "serial/by-id/";
  const std::vector<std::string> expected = {
      "COM1    " + d + "ttyS0  built-in UART  driver serial",
      "COM33   " + d + "ttyUSB0  USB adapter  0403:6001  serial A50285BI  FTDI FT232R USB UART  " +
          "driver ftdi_sio  latency 16 ms  " + id + "usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
      "COM34   " + d + "ttyUSB1  USB adapter  10c4:ea60  serial 0001  " +
          "Silicon Labs CP2102 USB to UART Bridge Controller  driver cp210x  " + id +
          "usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_Controller_0001-if00-port0",
      "COM35   " + d + "ttyUSB2  USB adapter  067b:2303  " +
          "Prolific Technology Inc. USB-Serial Controller  driver pl2303  " + id +
          "usb-Prolific_Technology_Inc._USB-Serial_Controller-if00-port0",
      "COM36   " + d + "ttyUSB3  USB adapter  1a86:7523  USB2.0-Serial  driver ch341  " + id +
          "usb-1a86_USB2.0-Serial-if00-port0",
      "COM37   " + d + "ttyUSB4  USB adapter  0403:6010  serial FTWX9KQ2  FTDI Dual RS232-HS  " +
          "driver ftdi_sio  latency 1 ms  " + id + "usb-FTDI_Dual_RS232-HS_FTWX9KQ2-if00-port0",
      "COM38   " + d + "ttyUSB5  USB adapter  0403:6010  interface 1  serial FTWX9KQ2  " +
          "FTDI Dual RS232-HS  driver ftdi_sio  " + id +
          "usb-FTDI_Dual_RS232-HS_FTWX9KQ2-if01-port0",
      "COM39   " + d + "ttyUSB6  USB adapter  0403:????  serial \"BENCH 7 \xC3\xA9\\xFF\"  " +
          "FT231X USB UART",
      "COM65   " + d + "ttyACM0  CDC-ACM  2341:0043  serial 85735313233351D0E1F1  " +
          "Arduino (www.arduino.cc)  driver cdc_acm  " + id +
          "usb-Arduino__www.arduino.cc__0043_85735313233351D0E1F1-if00",
      // Only the adapter whose timer is readable and above 1 ms.
      "COM33: the FTDI latency timer is 16 ms, so every reply waits up to that long; lower it to "
      "1 ms: echo 1 | sudo tee " +
          kMachine.string() + "/sys/bus/usb-serial/devices/ttyUSB0/latency_timer",
  };
  EXPECT_EQ(Lines(r.out), expected);
}

// In JSON mode the ports come twice, as lines of their own and as an array in the closing result,
// and both must agree.
TEST_F(Ports, JsonResultListsEveryPort) {
  const RunResult r = Loader({"ports", "--json"}, true);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = Lines(r.out);
  ASSERT_FALSE(lines.empty()) << r.out;
  const json result = json::parse(lines.back());
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["schema_version"], 2);
  EXPECT_EQ(result["command"], "ports");
  EXPECT_EQ(result["outcome"], "listed");
  EXPECT_EQ(result["exit_status"], 0);
  // regex_match has to cover the whole string, so the time must have exactly three decimals and
  // end in Z.
  EXPECT_TRUE(std::regex_match(result["started"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << result["started"];
  // Texts for the operator go to stderr in JSON mode.
  EXPECT_TRUE(Contains(r.err, "COM33: the FTDI latency timer is 16 ms")) << r.err;

  const json& ports = result["ports"];
  ASSERT_TRUE(ports.is_array());
  std::vector<std::int64_t> numbers;
  for (const json& port : ports) {
    // The key is left out altogether when --probe was not given, instead of being null.
    EXPECT_FALSE(port.contains("probe"));
    numbers.push_back(port["com_number"]);
  }
  // The order is by COM number, and the tests below rely on it: index 0 is COM1, 1 is COM33, 7 is
  // COM39 and 8 is COM65.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{1, 33, 34, 35, 36, 37, 38, 39, 65}));
  // Each port also stands on a line of its own before the result.
  ASSERT_EQ(lines.size(), ports.size() + 1);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    // The line is a copy that can be changed: without its type and schema version it must equal
    // the array's entry. Nine ports and the result make ten lines.
    json line = json::parse(lines[i]);
    EXPECT_EQ(line["type"], "port");
    EXPECT_EQ(line["schema_version"], 2);
    line.erase("type");
    line.erase("schema_version");
    EXPECT_EQ(line, ports[i]);
  }

  const std::string d = kMachine.string() + "/dev/";
  // The whole object is compared, so a new or missing key fails too. The ids are strings, which
  // keeps the leading zero of 0403, and what is unknown is null. Interface 0 is given here
  // although the text listing does not mention it.
  const json ftdi = {
      {"port", "COM33"},
      {"com_number", 33},
      {"device_path", d + "ttyUSB0"},
      {"link", false},
      {"kind", "usb"},
      {"usb_vid", "0403"},
      {"usb_pid", "6001"},
      {"manufacturer", "FTDI"},
      {"product", "FT232R USB UART"},
      {"usb_serial", "A50285BI"},
      {"interface", 0},
      {"description", nullptr},
      {"stable_path", d + "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0"},
      {"driver", "ftdi_sio"},
      {"latency_timer_ms", 16},
  };
  EXPECT_EQ(ports[1], ftdi);
  EXPECT_EQ(ports[0]["kind"], "uart");
  EXPECT_TRUE(ports[0]["usb_vid"].is_null());
  EXPECT_TRUE(ports[0]["usb_serial"].is_null());
  // The JSON has the same escaped serial number as the text listing, but without the quotes put
  // around it there.
  EXPECT_EQ(ports[7]["usb_serial"], "BENCH 7 \xC3\xA9\\xFF");
  EXPECT_TRUE(ports[7]["usb_pid"].is_null());
  EXPECT_TRUE(ports[7]["driver"].is_null());
  EXPECT_EQ(ports[8]["kind"], "cdc-acm");
}

TEST_F(Ports, ProbeSaysWhetherEachOpensAndWhyNot) {
  Pty free;
  Pty locked;
  ASSERT_EQ(flock(locked.Slave(), LOCK_EX | LOCK_NB), 0);
  // Another program with the terminal open, as a terminal program would have.
  Pty inUse;
  testing::Process holder(
      {"/bin/sh", "-c", "exec 3<>\"$0\"; echo ready; exec sleep 60", inUse.SlavePath()},
      IsolatedEnvironment(File("holder")));
  ASSERT_EQ(holder.ReadLine(std::chrono::seconds(10)), "ready");
  // The shell may not have run its exec yet: the probe would name "sh".
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::ifstream comm("/proc/" + std::to_string(holder.Pid()) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));
  Link(3, free.SlavePath());
  Link(4, locked.SlavePath());
  Link(5, inUse.SlavePath());
  Link(6, File("unplugged"));
  Link(7, kMachine / "dev" / "ttyUSB0");  // no terminal behind it

  const RunResult text = Loader({"ports", "--probe"});
  ASSERT_EQ(text.status, 0) << text.err;
  const std::vector<std::string> lines = Lines(text.out);
  ASSERT_EQ(lines.size(), 6u) << text.out;  // five ports and the latency note
  EXPECT_TRUE(lines[0].ends_with("link  opens")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("link  busy: in use by another program")) << lines[1];
  EXPECT_TRUE(
      lines[2].ends_with("link  busy: in use by PID " + std::to_string(holder.Pid()) + " (sleep)"))
      << lines[2];
  EXPECT_TRUE(lines[3].ends_with("link  gone: the device is no longer there")) << lines[3];
  EXPECT_TRUE(Contains(lines[4], " (link)  USB adapter  0403:6001  serial A50285BI")) << lines[4];
  EXPECT_TRUE(lines[4].ends_with("  not a serial device")) << lines[4];

  const RunResult r = Loader({"ports", "--probe", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_FALSE(Lines(r.out).empty());
  const json result = json::parse(LastLine(r.out));
  std::vector<std::string> states;
  for (const json& o : result["ports"]) {
    EXPECT_EQ(o["link"], true);
    states.push_back(o["probe"]["state"]);
    EXPECT_EQ(o["probe"]["opened"], states.back() == "opens");
    EXPECT_EQ(o["probe"]["error"].is_null(), states.back() == "opens");
  }
  EXPECT_EQ(states, (std::vector<std::string>{"opens", "busy", "busy", "gone", "error"}));
}

// --port by identity over the fake machine, where no device opens: a usage
// error names what matched; a single match goes on to the command.
TEST_F(Ports, IdentityFormsResolveToExactlyOnePort) {
  struct Case {
    std::string port;
    int status;
    // All the parts must occur in stderr, in any order.
    std::vector<std::string> err;  // parts of stderr
  };
  const std::string none = ": no port matches; the USB serial ports are:";
  const std::string malformed = ": a USB id is usb:VID:PID or usb:VID:PID:SERIAL";
  // FTWX9KQ2 belongs to one adapter with two interfaces, so even vendor, product and serial number
  // together leave two matches, and the message asks for the device path. ttyUSB6, whose product
  // id is unknown, is not among the matches for 0403:6010. The malformed rows lack the product id,
  // have five digits, have a letter that is not hex, or end in an empty serial number.
  const Case cases[] = {
      {"serial:NOPE", 2, {"--port: serial:NOPE" + none, "COM33 ", "A50285BI", "COM65 "}},
      {"usb:0403:6001:NOPE", 2, {none}},
      {"usb:0403:6015", 2, {none}},
      {"serial:FTWX9KQ2", 2, {"2 ports match; name one by its device path:", "COM37 ", "COM38 "}},
      {"usb:0403:6010", 2, {"2 ports match", "ttyUSB4", "ttyUSB5"}},
      {"usb:0403:6010:FTWX9KQ2", 2, {"2 ports match"}},
      {"usb:0403", 2, {"--port: usb:0403" + malformed}},
      {"usb:0403:60011", 2, {malformed}},
      {"usb:zz03:6001", 2, {malformed}},
      {"usb:0403:6001:", 2, {malformed}},
      {"usb:", 2, {malformed}},
      {"USB:0403:6010", 2, {"2 ports match"}},
      {"serial:", 2, {"--port: serial: needs the serial number"}},
      // The one match, written as the listing shows it, is tried and does not open.
      {"serial:BENCH 7 \xC3\xA9\\xFF", 4, {"Can not connect to a motor controller."}},
      {"usb:2341:0043", 4, {"Can not connect to a motor controller."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    const RunResult r = Loader({"version", "--port", c.port}, true);
    // Status 2 means the argument did not lead to one port; status 4 means it did and the
    // connection then failed.
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& part : c.err) EXPECT_TRUE(Contains(r.err, part)) << r.err;
    if (c.status == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

TEST_F(Ports, UpdateFlashesThroughTheAdapterNamedBySerialNumber) {
  CopyMachine();
  const fs::path image = File("code2.vkr");
  ASSERT_EQ(RunProgram({kSim, "make-image", "--code", "2", "--out", image.string()}, {}).status, 0);
  auto ftdi = Plug("ttyUSB0", {"--code", "2", "--image-out", File("ftdi.bin").string()});
  auto cp2102 = Plug("ttyUSB1", {"--code", "32", "--application", "--app-reply", "030A05"});
  auto ch340 = Plug("ttyUSB3", {"--code", "2", "--image-out", File("ch340.bin").string()});

  const RunResult update =
      Loader({"-v", "update", image.string(), "--port", "serial:A50285BI"}, true);
  ASSERT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_EQ(LastLine(update.out), "Update Complete. Turn off power.");
  // Written when the end request arrives, maybe after the loader has exited.
  EXPECT_TRUE(testing::WaitUntil([&] { return fs::exists(File("ftdi.bin")); }));
  EXPECT_FALSE(fs::exists(File("ch340.bin")));
  // Verbose output names the FTDI adapter's latency timer once it is open.
  const std::string ftdiPath = Device("ttyUSB0").string();
  EXPECT_TRUE(Contains(update.err, "* " + ftdiPath + ": opened\n* " + ftdiPath +
                                       ": the FTDI latency timer is 16 ms, so every reply waits"))
      << update.err;

  const RunResult version = Loader({"-v", "version", "--port", "usb:10C4:EA60"}, true);
  ASSERT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(LastLine(version.out), "3.10.05");
  EXPECT_FALSE(Contains(version.err, "latency")) << version.err;
  // The result, and so the record, carries the adapter's serial number.
  const RunResult json = Loader({"--json", "version", "--port", "usb:10C4:EA60"}, true);
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_TRUE(Contains(LastLine(json.out), "\"usb_serial\":\"0001\"")) << json.out;
}

TEST_F(Ports, UsbOnlyScanSkipsTheBuiltInUart) {
  CopyMachine();
  auto uart = Plug("ttyS0", {"--code", "32", "--application", "--app-reply", "020F20"});
  auto usb = Plug("ttyUSB1", {"--code", "32", "--application", "--app-reply", "030A05"});
  Link(3, Device("ttyS0"));
  Link(5, Device("ttyUSB1"));

  const RunResult all = Loader({"version"});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(LastLine(all.out), "2.15.20");

  const RunResult usbOnly = Loader({"version", "--usb-only"});
  ASSERT_EQ(usbOnly.status, 0) << usbOnly.err;
  EXPECT_EQ(LastLine(usbOnly.out), "3.10.05");
}

// What verbose output adds about opening a port: a lock folder that cannot
// be written (the port is used without a lock), and another program that
// holds the port outside every lock, which every run refuses before sending
// anything: what goes on the line does not depend on verbosity.
TEST_F(Ports, VerboseOutputSaysWhatTheOpenMet) {
  SimProcess sim(kSim, {"--code", "2"}, IsolatedEnvironment(File("sim")), File("sim.log"));
  ASSERT_FALSE(sim.PtyPath().empty());
  Link(4, sim.PtyPath());
  const std::string port = "* COM4 (" + sim.PtyPath() + "): ";
  std::vector<std::string> env = IsolatedEnvironment(File("config"));
  const auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kLoader);
    RunResult r = RunProgram(args, env);
    EXPECT_FALSE(r.timedOut);
    return r;
  };

  const std::string absent = File("no-lock-folder").string();
  std::replace_if(
      env.begin(), env.end(),
      [](const std::string& e) { return e.starts_with("VELKOR_LOCK_DIR="); },
      "VELKOR_LOCK_DIR=" + absent);
  const RunResult unlocked = run({"-v", "version", "--port", "COM4"});
  EXPECT_EQ(unlocked.status, 0) << unlocked.err;
  EXPECT_TRUE(Contains(unlocked.err, port + "opened\n" + port +
                                         "used without a lock file: " + absent +
                                         " cannot be written (No such file or directory)\n"))
      << unlocked.err;
  env = IsolatedEnvironment(File("config"));
  EXPECT_FALSE(Contains(run({"-v", "version", "--port", "COM4"}).err, "lock file"));

  testing::Process holder({"/bin/sh", "-c", "exec sleep 60 < \"$0\"", sim.PtyPath()},
                          IsolatedEnvironment(File("holder")));
  ASSERT_TRUE(testing::WaitUntil([&] {
    std::ifstream comm("/proc/" + std::to_string(holder.Pid()) + "/comm");
    std::string name;
    return std::getline(comm, name) && name == "sleep";
  }));
  const std::string heldBy = "in use by PID " + std::to_string(holder.Pid()) + " (sleep)";
  const auto sent = [&](const fs::path& trace) {
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
      if (Contains(line, " tx ")) return true;
    }
    return false;
  };
  const RunResult verbose =
      run({"-v", "--trace", File("verbose.trace").string(), "version", "--port", "COM4"});
  EXPECT_NE(verbose.status, 0);
  EXPECT_TRUE(Contains(verbose.err, port + "cannot be opened: " + heldBy + "\n")) << verbose.err;
  EXPECT_FALSE(sent(File("verbose.trace")));
  const RunResult plain =
      run({"--trace", File("plain.trace").string(), "version", "--port", "COM4"});
  EXPECT_EQ(plain.status, verbose.status);
  EXPECT_TRUE(Contains(plain.err, "COM4 (" + sim.PtyPath() + "): " + heldBy)) << plain.err;
  EXPECT_FALSE(sent(File("plain.trace")));
  // A scan counts it among the ports that cannot be opened, and names it
  // with its reason without -v.
  const RunResult scan = run({"version"});
  EXPECT_EQ(scan.status, verbose.status);
  EXPECT_TRUE(Contains(scan.err, "no port from COM1 to COM255 could be opened; COM4 (" +
                                     sim.PtyPath() + "): " + heldBy + "\n"))
      << scan.err;
  // The verbose summary of a scan that found none names no port: the last
  // COM number it tried is not the run's.
  const RunResult verboseScan = run({"-v", "version"});
  const auto summary = verboseScan.err.find("* summary: no_controller");
  ASSERT_NE(summary, std::string::npos) << verboseScan.err;
  EXPECT_TRUE(std::regex_match(verboseScan.err.substr(summary),
                               std::regex(R"(\* summary: no_controller, \d+\.\d\d s\n)")))
      << verboseScan.err.substr(summary);
  const RunResult jsonScan = run({"--json", "version"});
  const auto result = nlohmann::json::parse(LastLine(jsonScan.out));
  EXPECT_EQ(result["outcome"], "no_controller");
  EXPECT_TRUE(result["port"].is_null()) << result;
  EXPECT_TRUE(result["device_path"].is_null()) << result;
}

}  // namespace
}  // namespace velkor
