// velkor-loader for scripts and technicians, end to end against velkor-sim:
// JSON Lines, the wire trace, the offline check, verbose and quiet output,
// the port argument, the progress bar at a terminal's width.
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>

#include "CliFixture.hpp"

namespace velkor::clitest {
namespace {

using nlohmann::json;

// Every stdout line parsed; a line that is no JSON fails the test.
std::vector<json> JsonLines(const std::string& out) {
  // Blank lines count as bad JSON too, so stdout must hold nothing but objects. The checks are
  // EXPECT because gtest's ASSERT macros need a function that returns void.
  std::vector<json> objects;
  for (const std::string& line : Lines(out)) {
    // The false argument turns off exceptions: a bad line yields a discarded value. It is reported
    // and left out, so the lines after it are still checked.
    json j = json::parse(line, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
    if (!j.is_discarded()) objects.push_back(std::move(j));
  }
  return objects;
}

// The one result object, last; every other object an event.
json ResultOf(const std::vector<json>& objects) {
  // An empty list is reported and answered with an empty object, since calling back() on an empty
  // vector is undefined.
  EXPECT_FALSE(objects.empty());
  if (objects.empty()) return json::object();
  // Writing the bound as i + 1 < size() leaves out the last object, the result, and cannot wrap
  // around as size() - 1 would for an unsigned zero. A result object anywhere but at the end fails
  // here.
  for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
    EXPECT_EQ(objects[i]["type"], "event") << objects[i];
    EXPECT_EQ(objects[i]["schema_version"], 2);
  }
  EXPECT_EQ(objects.back()["type"], "result");
  EXPECT_EQ(objects.back()["schema_version"], 2);
  return objects.back();
}

// Turns hex pairs split by white space into bytes: "0a ff" gives 10 and 255. std::stoi throws on
// text that is not hex, so the caller matches the line against its pattern first.
std::vector<std::uint8_t> HexToBytes(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  std::istringstream in(hex);
  for (std::string pair; in >> pair;)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(pair, nullptr, 16)));
  return bytes;
}

// Bytes the loader wrote to a pseudo-terminal of the test's own.
int Queued(const Pty& port) {
  // FIONREAD on the master side counts the bytes waiting there without consuming them, so a test
  // may ask more than once. It shows what was sent only as long as nobody reads the master. The
  // start value of -1 keeps a failed ioctl from passing as an empty queue.
  int queued = -1;
  EXPECT_EQ(ioctl(port.Master(), FIONREAD, &queued), 0);
  return queued;
}

using Scripts = Cli;

TEST_F(Scripts, JsonUpdateGivesEventsAndOneResultFieldByField) {
  const fs::path image = ShortImage(128, "code128.vkr");  // two MCUs
  auto sim = StartSim({"--code", "128", "--link", "3"});
  const auto before = std::chrono::system_clock::now();
  // The production line's command: the released file's digest, any case.
  std::string digest = Sha256Of(image);
  std::transform(digest.begin(), digest.end(), digest.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  const RunResult r =
      Loader({"--json", "update", image.string(), "--expect-sha256", digest, "--port", "COM3"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The texts still come, on stderr; the progress is the events' alone.
  EXPECT_EQ(Lines(r.err), (std::vector<std::string>{kConnecting, kComplete})) << r.err;

  const auto objects = JsonLines(r.out);
  const json result = ResultOf(objects);
  std::vector<std::string> kinds;
  std::map<int, std::vector<int>> percents;
  for (std::size_t i = 0; i + 1 < objects.size(); ++i) {
    const json& e = objects[i];
    EXPECT_TRUE(e["time_us"].is_number_integer());
    if (e["event"] == "progress") {
      percents[e["mcu"].get<int>()].push_back(e["percent"].get<int>());
    } else {
      kinds.push_back(e["event"]);
    }
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"port_tried", "identified", "mcu_started", "mcu_done",
                                             "mcu_started", "mcu_done"}));
  // Whole percents, each once, rising to 100 on each MCU.
  for (int mcu : {1, 2}) {
    const auto& p = percents[mcu];
    ASSERT_FALSE(p.empty()) << mcu;
    EXPECT_TRUE(std::adjacent_find(p.begin(), p.end(), std::greater_equal<int>()) == p.end());
    EXPECT_EQ(p.back(), 100);
  }
  EXPECT_EQ(objects[0]["device_path"], sim->PtyPath());
  EXPECT_EQ(objects[0]["opened"], true);
  EXPECT_TRUE(objects[0]["error"].is_null());
  EXPECT_EQ(objects[1]["controller_code"], 128);
  EXPECT_EQ(objects[1]["bootloader"], true);

  EXPECT_EQ(result["command"], "update");
  EXPECT_EQ(result["outcome"], "updated");
  EXPECT_EQ(result["exit_status"], 0);
  EXPECT_EQ(result["message"], kComplete);
  EXPECT_EQ(result["port"], "COM3");
  EXPECT_EQ(result["device_path"], sim->PtyPath());
  EXPECT_TRUE(result["usb_serial"].is_null());
  EXPECT_EQ(result["line_rate"], 115200);
  EXPECT_EQ(result["program_rate"], 9600);  // family 1 switches to it
  EXPECT_EQ(result["controller_code"], 128);
  EXPECT_EQ(result["family"], 1);
  EXPECT_EQ(result["mcu_count"], 2);
  EXPECT_TRUE(result["version"].is_null());
  EXPECT_EQ(result["file"]["path"], image.string());
  EXPECT_EQ(result["file"]["size"], 0x5000);
  EXPECT_EQ(result["file"]["sha256"], Sha256Of(image));
  EXPECT_EQ(result["tool_version"], kToolVersion);
  const std::string started = result["started"];
  EXPECT_TRUE(std::regex_match(started, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << started;
  const double took =
      std::chrono::duration<double>(std::chrono::system_clock::now() - before).count();
  EXPECT_GT(result["duration_s"].get<double>(), 0.5);
  EXPECT_LT(result["duration_s"].get<double>(), took);
}

// Other ways out: still valid JSON Lines ending in one result object.
TEST_F(Scripts, JsonResultOnOtherWaysOut) {
  // One row for each way out. A row with simArgs gets a simulator; a row without them gets a
  // silent pseudo-terminal, on which a refusal can be shown to have sent nothing.
  struct Case {
    const char* name;
    std::vector<std::string> simArgs;  // empty: no controller
    std::vector<std::string> args;     // IMAGE: a code-2 file, BIG: a code-4 file
    const char* outcome;
    int status;
    const char* message;  // "": not checked
  };
  const Case cases[] = {
      {"version",
       {"--application", "--app-reply", "020F20"},
       {"version"},
       "version_shown",
       0,
       "2.15.20"},
      {"wrong size",
       {"--code", "2"},
       {"update", "BIG"},
       "not_valid_file",
       3,
       "Not a valid Velkor file."},
      {"no controller",
       {},
       {"update", "IMAGE"},
       "no_controller",
       4,
       "Can not connect to a motor controller."},
      {"reply without its end",
       {"--code", "2", "--fault", "noend:block=2"},
       {"update", "IMAGE"},
       "transfer_failed_no_reply_end",
       1,
       "Firmware update failed. Cycle power to motor controller and try again!"},
      {"usage", {}, {"update", "IMAGE", "--port", ""}, "usage_error", 2, ""},
      {"digest",
       {},
       {"update", "IMAGE", "--expect-sha256", std::string(64, '0')},
       "digest_mismatch",
       3,
       ""},
  };
  const fs::path image = MakeImage(2, "code2.vkr");
  // A code 4 file has 32768 bytes where controller code 2 needs 20480, so BIG is refused for its
  // size once the controller is known.
  const fs::path big = MakeImage(4, "code4.vkr");
  int link = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case its own COM number: velkor-sim, or a silent line of the test.
    const std::string port = "COM" + std::to_string(++link);
    std::unique_ptr<SimProcess> sim;
    std::unique_ptr<Pty> silent;
    if (!c.simArgs.empty()) {
      auto args = c.simArgs;
      args.insert(args.end(), {"--link", std::to_string(link)});
      sim = StartSim(args);
    } else {
      silent = std::make_unique<Pty>();
      Link(link, silent->SlavePath());
    }
    std::vector<std::string> args{"--json"};
    for (const std::string& a : c.args) {
      args.push_back(a == "IMAGE" ? image.string() : a == "BIG" ? big.string() : a);
    }
    // A row that brings its own --port keeps it: the usage row passes an empty text, and a second
    // --port would change what is being tested.
    if (std::find(args.begin(), args.end(), "--port") == args.end()) {
      args.insert(args.end(), {"--port", port});
    }
    const RunResult r = Loader(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    const json result = ResultOf(JsonLines(r.out));
    EXPECT_EQ(result["command"], c.args[0]);
    EXPECT_EQ(result["outcome"], c.outcome);
    EXPECT_EQ(result["exit_status"], c.status);
    if (*c.message != '\0') {
      EXPECT_EQ(result["message"], c.message);
    }
    if (std::string(c.outcome) == "version_shown") {
      EXPECT_EQ(result["version"], "2.15.20");
    }
    // Refused before any port is touched.
    if (c.status == 2 || std::string(c.outcome) == "digest_mismatch") {
      // The pointer is set only for rows without simArgs. A new row that expects status 2 or
      // digest_mismatch must therefore leave simArgs empty, or this dereferences null.
      EXPECT_EQ(Queued(*silent), 0);
    }
    if (std::string(c.outcome) == "digest_mismatch") {
      EXPECT_EQ(result["file"]["sha256"], Sha256Of(image));
    }
  }
}

// Interrupts a running transfer and expects stdout to end in a complete result object all the
// same. The image is left at full length, so that there is still something to interrupt when the
// signal arrives.
TEST_F(Scripts, JsonStaysValidWhenInterrupted) {
  const fs::path image = MakeImage(9, "code9.vkr");  // 0.2 s a block
  auto sim = StartSim({"--code", "9", "--link", "2"});
  RunOptions options;
  bool sent = false;
  options.onOutput = [&sent](const std::string& so_far, pid_t pid) {
    // Waiting for the first progress event makes sure the signal lands during the transfer and not
    // during the search for the controller. The flag limits it to one signal, however often the
    // hook runs.
    if (!sent && so_far.find("\"progress\"") != std::string::npos) {
      kill(pid, SIGINT);
      sent = true;
    }
  };
  const RunResult r = Loader({"--json", "update", image.string(), "--port", "COM2"}, options);
  // Without this check, a run that ended before any progress would fail further down with a less
  // clear message.
  ASSERT_TRUE(sent) << r.out << r.err;
  // 130 is the shell convention for an end by signal: 128 plus 2, the number of SIGINT.
  EXPECT_EQ(r.status, 130);
  const json result = ResultOf(JsonLines(r.out));
  EXPECT_EQ(result["outcome"], "cancelled");
  EXPECT_EQ(result["exit_status"], 130);
  EXPECT_EQ(result["message"],
            "Update interrupted. Cycle power to motor controller and update again.");
}

// What a technician sends: the bytes written in the trace are exactly what
// the controller received, and the pauses and waits are named.
TEST_F(Scripts, TraceHoldsEveryByteTheControllerReceived) {
  const fs::path image = ShortImage(4, "code4.vkr", 0x600, 0x8000);  // family 2: wake-up on "="
  const fs::path received = File("received.bin");
  auto sim = StartSim(
      {"--code", "4", "--link", "3", "--start-reply", "=", "--received-out", received.string()});
  const fs::path trace = File("t.log");
  const RunResult r =
      Loader({"-v", "--trace", trace.string(), "update", image.string(), "-p", "COM3"});
  ASSERT_EQ(r.status, 0) << r.err;
  sim->Stop();

  std::ifstream in(trace);
  std::vector<std::uint8_t> written;
  std::set<std::string> kinds;
  std::int64_t lastTime = 0;
  bool firstLine = true;
  const std::regex bytesLine(R"((tx|rx) (\d+) (\d+) ((?:[0-9a-f]{2} ?)+) \|.*\|)");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#")) continue;
    std::istringstream fields(line);
    std::int64_t time = 0;
    std::string since, kind;
    ASSERT_TRUE(fields >> time >> since >> kind) << line;
    EXPECT_GE(time, lastTime) << line;
    // The seconds since the previous line, "+0.000123"; the first line's 0.
    char expected[32];
    std::snprintf(expected, sizeof expected, "+%.6f",
                  static_cast<double>(firstLine ? 0 : time - lastTime) / 1e6);
    EXPECT_EQ(since, expected) << line;
    firstLine = false;
    lastTime = time;
    kinds.insert(kind);
    std::string rest = line.substr(line.find(kind));
    std::smatch m;
    if (kind == "tx" || kind == "rx") {
      ASSERT_TRUE(std::regex_match(rest, m, bytesLine)) << line;
      const auto bytes = HexToBytes(m[4]);
      EXPECT_EQ(bytes.size(), std::stoul(m[3])) << line;
      if (kind == "tx") written.insert(written.end(), bytes.begin(), bytes.end());
    }
  }
  EXPECT_EQ(written, ReadFileBytes(received));
  for (const char* kind :
       {"port", "open", "close", "tx", "rx", "purge", "pause", "wait", "waited", "end"}) {
    EXPECT_TRUE(kinds.contains(kind)) << kind;
  }
  const std::string text(std::istreambuf_iterator<char>(std::ifstream(trace).rdbuf()), {});
  EXPECT_NE(text.find(" pause \"after program reply\" 500 ms"), std::string::npos);
  EXPECT_NE(text.find(" wait \"block reply\" 5 bytes 1.000 s"), std::string::npos);
  EXPECT_NE(text.find(" end updated"), std::string::npos);
}

// An echoing line raises and drops RTS around each command: the trace shows it.
TEST_F(Scripts, TraceShowsRtsOnAnEchoingLine) {
  auto sim = StartSim({"--code", "6", "--application", "--echo", "--link", "4"});
  const fs::path trace = File("t.log");
  const RunResult r = Loader({"--trace", trace.string(), "version", "-p", "COM4"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string text(std::istreambuf_iterator<char>(std::ifstream(trace).rdbuf()), {});
  // The line end in the search text makes sure that the entry ends there.
  EXPECT_NE(text.find(" rts on\n"), std::string::npos);
  EXPECT_NE(text.find(" rts off\n"), std::string::npos);
}

// A trace that cannot be written, or would overwrite the firmware file, is a
// usage error before anything is sent or written.
TEST_F(Scripts, BadTracePathIsRefusedBeforeAnyPortIsTouched) {
  // No --port is given in these runs, so a loader that went on would search for a controller by
  // itself. The linked COM1 is there to catch the bytes of such a search.
  Pty port;
  Link(1, port.SlavePath());
  const fs::path image = MakeImage(2, "code2.vkr");
  // Kept to show that the second case, where the trace path is the image itself, leaves the
  // firmware file unchanged. Opening it for writing before the comparison of paths would already
  // have emptied it.
  const auto original = ReadFileBytes(image);
  const std::pair<fs::path, std::string> cases[] = {
      {File("no-such-folder") / "t.log", "cannot write "},
      {image, image.string() + " is the firmware file"},
  };
  for (const auto& [trace, line] : cases) {
    const RunResult r = Loader({"--trace", trace.string(), "update", image.string()});
    EXPECT_EQ(r.status, 2);
    // Lines(...).at(0) throws when stderr is empty, which gtest reports as a failure of this test.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Lines(r.err).at(0).starts_with("velkor-loader: --trace: " + line)) << r.err;
  }
  EXPECT_EQ(ReadFileBytes(image), original);
  EXPECT_EQ(Queued(port), 0);
}

// One offline check. An empty out marks a refusal and skips the stdout checks; err must match the
// whole of stderr, so an empty err demands that nothing was printed there.
struct CheckCase {
  int imageCode;
  std::vector<std::string> extra;  // more arguments
  int status;
  std::string out;  // a line stdout holds, or ""
  std::string err;  // stderr, as a pattern; FILE: the file
};

// gtest finds this function through the namespace of CheckCase and uses it to name the parameter
// in messages. Without it the struct would be printed as raw bytes.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << "code " << c.imageCode; }

// WithParamInterface adds parameters to the existing fixture. Each case gets a fixture object of
// its own, and with it a fresh folder and fresh links.
class Check : public Scripts, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(Check, SaysWhichControllersTheFileFits) {
  const CheckCase& c = GetParam();
  // No port may be touched: the one port the test links sees nothing.
  Pty port;
  Link(1, port.SlavePath());
  fs::path image = MakeImage(c.imageCode, "image.vkr");
  // Code 0 stands for a file of a size that no controller takes. The generated image is set aside
  // for 1000 bytes of 0x42.
  if (c.imageCode == 0) {
    image = File("short.vkr");
    WriteFileBytes(image, std::vector<std::uint8_t>(1000, 0x42));
  }
  std::vector<std::string> args{"check", image.string()};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const RunResult r = Loader(args);
  EXPECT_EQ(r.status, c.status) << r.err;
  if (!c.out.empty()) {
    const auto lines = Lines(r.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.out), lines.end()) << r.out;
    EXPECT_NE(r.out.find("SHA-256: " + Sha256Of(image)), std::string::npos) << r.out;
  }
  // FILE is replaced by the real path before the pattern is compiled, since the temporary folder
  // is known only at run time. The case texts are patterns, which is why their full stops are
  // escaped.
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex(std::regex_replace(c.err, std::regex("FILE"), image.string()))))
      << r.err;
  EXPECT_EQ(Queued(port), 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(EveryFamilyAndTheRefusals, Check, ::testing::Values(
    CheckCase{2,   {}, 0, "Fits controller codes 2, 3, 26: family 1, 1 MCU", ""},
    CheckCase{4,   {}, 0, "Fits controller codes 4, 164: family 2, 2 MCUs", ""},
    CheckCase{161, {}, 0, "Fits controller codes 161 to 163: family 3, 1 MCU", ""},
    CheckCase{6,   {}, 0, "Fits controller codes 6: family 5, 1 MCU", ""},
    CheckCase{32,  {}, 0, "Fits controller codes 32 to 47: family 6, 1 MCU", ""},
    CheckCase{9,   {}, 0, "Fits controller codes 9: family 7, 1 MCU", ""},
    CheckCase{11,  {}, 0, "Fits controller codes 11: family 8, 1 MCU", ""},
    CheckCase{129, {"--code", "133"}, 0, "Fits controller codes 128 to 135: family 1, 2 MCUs", ""},
    CheckCase{0,   {}, 3, "",
              "Not a valid Velkor file\\.\nvelkor-loader: FILE: 1000 bytes; a Velkor file has "
              "16384, 20480, 32768 or 65536 bytes\n"},
    CheckCase{4,   {"--code", "2"}, 3, "",
              "Not a valid Velkor file\\.\nvelkor-loader: FILE: 32768 bytes; controller code 2 "
              "needs 20480 bytes\n"},
    CheckCase{128, {"--code", "2"}, 3, "",
              "The firmware file is not for this motor controller\\.\nvelkor-loader: FILE: code "
              "byte 128 at 0x2 is not one that controller code 2 takes\n"},
    CheckCase{2,   {"--code", "12"}, 5, "",
              "The motor controller is not supported by this version of firmware loader\\.\n"
              "velkor-loader: controller code 12 has no profile \\(velkor-loader profiles lists the codes it has\\)\n"}));
// clang-format on

TEST_F(Scripts, CheckInJsonGivesTheFitsAndTheirTransferEstimates) {
  const fs::path image = MakeImage(32, "code32.vkr");
  const RunResult r = Loader({"--json", "check", image.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const json result = ResultOf(JsonLines(r.out));
  EXPECT_EQ(result["command"], "check");
  EXPECT_EQ(result["outcome"], "file_ok");
  EXPECT_EQ(result["file"]["sha256"], Sha256Of(image));
  ASSERT_EQ(result["fits"].size(), 1u);
  const json& fit = result["fits"][0];
  EXPECT_EQ(fit["family"], 6);
  EXPECT_EQ(fit["code_byte"], 32);
  // The blocks cover the image from 0xC00 to transfer_end in steps of 512 bytes with no remainder.
  // An end of 0x1000, for example, would leave 0x400 bytes, which is 2 blocks.
  const int blocks = fit["blocks_per_mcu"];
  EXPECT_EQ(blocks * 512, fit["transfer_end"].get<int>() - 0xC00);
  // At least the wire time of the blocks and the 100 ms after each slice.
  const double slow = fit["estimated_seconds"]["9600"];
  const double fast = fit["estimated_seconds"]["115200"];
  EXPECT_GE(slow, blocks * (1024 + 9) * 10.0 / 9600 + blocks * 1.6);
  EXPECT_GE(fast, blocks * 1.6);
  EXPECT_GT(slow, fast);
}

TEST_F(Scripts, QuietAndVerbose) {
  const fs::path image = ShortImage(2, "code2.vkr");
  auto sim = StartSim({"--code", "2", "--link", "3"});

  const RunResult quiet = Loader({"-q", "update", image.string(), "-p", "COM3"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, kComplete + "\n");
  EXPECT_EQ(quiet.err, "");

  const RunResult verbose = Loader({"--verbose", "update", image.string(), "-p", "COM3"});
  EXPECT_EQ(verbose.status, 0);
  EXPECT_EQ(LastLine(verbose.out), kComplete);
  for (const std::string& line :
       {"* COM3 (" + sim->PtyPath() + "): opened",
        std::string("* COM3: wake-up at 9600 baud, attempt 1: answered"),
        std::string("* COM3: trying 115200 baud"),
        std::string("* identified on COM3 at 115200 baud: bootloader, controller code 2"),
        std::string("* MCU 1 of 1: started")}) {
    const auto lines = Lines(verbose.err);
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << line << "\n"
                                                                        << verbose.err;
  }
  EXPECT_TRUE(std::regex_search(
      verbose.err,
      std::regex(R"(\n\* controller code 2 \(folded 2\): family 1, 1 MCU, file of 20480 bytes)")));
  EXPECT_TRUE(
      std::regex_search(verbose.err, std::regex(R"(\n\* MCU 1: programmed in \d+\.\d\d s\n)")));
  EXPECT_TRUE(std::regex_search(
      verbose.err,
      std::regex(
          R"(\n\* summary: updated, COM3, identified at 115200 baud, programmed at 9600 baud, controller code 2, family 1, 1 MCU, \d+\.\d\d s\n$)")))
      << verbose.err;

  const RunResult version = Loader({"-q", "version", "-p", "COM3"});
  EXPECT_EQ(version.out, "Version information is not available, but MC is ready for updating.\n");
  EXPECT_EQ(version.err, "");

  // A port that does not open says why, in verbose output too.
  const RunResult missing = Loader({"-v", "version", "-p", "COM9"});
  EXPECT_EQ(missing.status, 4);
  EXPECT_TRUE(std::regex_search(missing.err, std::regex(R"((^|\n)\* COM9.*: cannot be opened)")))
      << missing.err;
}

// A port text names one port or none: anything else is refused before any
// port is touched, however much it looks like a port number.
TEST_F(Scripts, PortTextsThatNameNoPortAreUsageErrors) {
  // Both ports are linked so that a lenient reading would be noticed: "7", "com 7", "com007" and
  // "COM7." could be taken for COM7, and an empty text for no choice at all, which would start a
  // search that reaches COM1.
  Pty com7;
  Link(7, com7.SlavePath());
  Pty com1;
  Link(1, com1.SlavePath());
  const fs::path image = MakeImage(2, "code2.vkr");
  for (const char* text :
       {"", "7", "1237", "tty7", "com 7", "COM0", "COM256", "com007", "COM7.", "usb:0403:6001"}) {
    SCOPED_TRACE(text);
    const RunResult r = Loader({"update", image.string(), "--port", text});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(Lines(r.err).at(0).starts_with("velkor-loader: --port")) << r.err;
  }
  EXPECT_EQ(Queued(com7), 0);
  EXPECT_EQ(Queued(com1), 0);
}

// VELKOR_PORT is the default for --port; -p overrides it.
TEST_F(Scripts, VelkorPortGivesTheDefaultPort) {
  Pty silent;
  Link(1, silent.SlavePath());  // auto-detect would try it first
  auto sim = StartSim({"--code", "2", "--application", "--app-reply", "020F20", "--link", "7"});
  // This is a copy, so the fixture's own environment stays as it is. Loader() always passes the
  // fixture's environment, which is why the program is run directly here.
  std::vector<std::string> env = Env();
  env.push_back("VELKOR_PORT=com7");
  const RunResult r = RunProgram({kLoader, "-v", "version"}, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2.15.20\n");
  // With -v the ports tried are listed on stderr. No mention of COM1 shows that the variable
  // replaced the search instead of only adding a port to it.
  EXPECT_EQ(r.err.find("COM1"), std::string::npos) << r.err;

  const RunResult other = RunProgram({kLoader, "version", "-p", "COM5"}, env);
  // COM5 has no link, while COM7 would have answered. Status 4 therefore proves that -p won over
  // the variable.
  EXPECT_EQ(other.status, 4);

  // Replaces the entry added last, so nothing may be appended to env after VELKOR_PORT. A variable
  // that is set but empty counts as a bad port text, not as an unset one.
  env.back() = "VELKOR_PORT=";
  const RunResult empty = RunProgram({kLoader, "version"}, env);
  EXPECT_EQ(empty.status, 2);
  EXPECT_TRUE(empty.err.starts_with("velkor-loader: VELKOR_PORT: ")) << empty.err;
}

// The bar fits the terminal: every redraw within the width, the last one
// full, then the summary line and the result.
TEST_F(Scripts, BarFitsTheTerminalWidth) {
  const fs::path image = ShortImage(2, "code2.vkr");
  auto sim = StartSim({"--code", "2", "--link", "6"});
  for (unsigned short columns : {40, 120}) {
    SCOPED_TRACE(columns);
    RunOptions terminal;
    terminal.terminal = true;
    terminal.columns = columns;
    const RunResult r = Loader({"update", image.string(), "--port", "COM6"}, terminal);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_EQ(lines[0], kConnecting);
    std::vector<std::string> redraws;
    std::istringstream bar(lines[1]);
    for (std::string s; std::getline(bar, s, '\r');) {
      if (!s.empty()) redraws.push_back(s);
    }
    ASSERT_GT(redraws.size(), 10u);
    for (const auto& s : redraws) EXPECT_LT(s.size(), columns) << s;
    const std::string last = redraws.back();
    EXPECT_TRUE(std::regex_search(last, std::regex(R"(^\[#+\] 100%  MCU 1 of 1  .*\d+:\d\d left)")))
        << last;
    if (columns >= 120) {
      EXPECT_TRUE(std::regex_search(last, std::regex(R"(\d+\.\d/\d+\.\d kB  \d+\.\d kB/s)")))
          << last;
      // The first time left is check's estimate, not a rate measured over
      // the program request's wait.
      const RunResult check = Loader({"--json", "check", image.string()});
      const double estimate =
          json::parse(Lines(check.out).back())["fits"][0]["estimated_seconds"]["9600"];
      const std::regex left(R"((\d+):(\d\d) left)");
      const auto first = std::find_if(redraws.begin(), redraws.end(), [&](const std::string& s) {
        return std::regex_search(s, left);
      });
      ASSERT_NE(first, redraws.end());
      std::smatch m;
      std::regex_search(*first, m, left);
      EXPECT_LE(std::stoi(m[1]) * 60 + std::stoi(m[2]), std::lround(estimate) + 1)
          << *first << " for an estimate of " << estimate << " s";
    }
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(R"(1 of 1 MCU, 1024 bytes, \d+\.\d s)")))
        << lines[2];
    EXPECT_EQ(lines[3], kComplete);
  }
}

}  // namespace
}  // namespace velkor::clitest
