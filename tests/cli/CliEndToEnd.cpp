// velkor-loader end to end: the real program over a pseudo-terminal with
// velkor-sim as the controller. Only the test's own comN links name ports.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>

#include "CliFixture.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::clitest {
namespace {

using velkor::testing::WaitUntil;

// What velkor-sim wrote to `path`, once it is `expected` or ten seconds have
// passed: it writes an MCU's image when the end request arrives, while the
// loader may already have exited.
std::vector<std::uint8_t> ImageOnceWritten(const fs::path& path,
                                           const std::vector<std::uint8_t>& expected) {
  WaitUntil([&] { return ReadFileBytes(path) == expected; });
  return ReadFileBytes(path);
}

// The progress line a log gets: percent, MCU, bytes so far of all, rate,
// time so far.
const std::regex kLogProgress(
    R"((\d+)% of MCU (\d+), (\d+\.\d) of (\d+\.\d) kB, \d+\.\d kB/s, \d+:\d\d)");

// Progress lines as a pipe gets them: each MCU up to 100 in steps of about
// 10 percent (one line per tens digit), the bytes rising, then the summary
// line.
void ExpectPlainProgress(const std::vector<std::string>& lines, int mcuCount) {
  int lastMcu = 0;
  int lastPercent = -1;
  double lastBytes = -1;
  int ends = 0;
  std::size_t last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    if (!std::regex_match(lines[i], m, kLogProgress)) continue;
    last = i;
    const int percent = std::stoi(m[1]);
    const int mcu = std::stoi(m[2]);
    if (mcu != lastMcu) {
      EXPECT_EQ(mcu, lastMcu + 1) << lines[i];
      lastPercent = -1;
    } else {
      EXPECT_GT(percent / 10, lastPercent / 10) << lines[i];
    }
    EXPECT_GE(std::stod(m[3]), lastBytes) << lines[i];
    lastMcu = mcu;
    lastPercent = percent;
    lastBytes = std::stod(m[3]);
    if (percent == 100) {
      ++ends;
      if (mcu == mcuCount) {
        EXPECT_EQ(m[3], m[4]) << lines[i];
      }
    }
  }
  EXPECT_EQ(lastMcu, mcuCount);
  EXPECT_EQ(ends, mcuCount);
  ASSERT_LT(last + 1, lines.size());
  EXPECT_TRUE(std::regex_match(
      lines[last + 1], std::regex(std::to_string(mcuCount) + " of " + std::to_string(mcuCount) +
                                  R"( MCUs?, \d+ bytes, \d+\.\d s)")))
      << lines[last + 1];
}

TEST_F(Cli, AutoDetectedUpdateLeavesTheExpectedImageAndPrintsPlainProgress) {
  const fs::path image = MakeImage(2, "code2.vkr");
  const fs::path out = File("mcu.bin");
  auto sim = StartSim({"--code", "2", "--link", "5", "--image-out", out.string()});

  const RunResult r = Loader({"update", image.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 3u) << r.out;
  EXPECT_EQ(lines.front(), kConnecting);
  EXPECT_EQ(lines.back(), kComplete);
  // Between them nothing but progress and its summary: no byte of the
  // image, no bar.
  ASSERT_LE(lines.size(), 14u) << r.out;
  for (std::size_t i = 1; i + 2 < lines.size(); ++i) {
    EXPECT_TRUE(std::regex_match(lines[i], kLogProgress)) << lines[i];
  }
  ExpectPlainProgress(lines, 1);
  const auto expected = sim::ExpectedImage(ReadFileBytes(image), 2);
  EXPECT_EQ(ImageOnceWritten(out, expected), expected);
}

// Every transfer family. Families 6, 7 and 8 pause 100 ms after every slice,
// so their images keep only a few blocks of data before the erased tail.
struct FamilyCase {
  int code;
  int mcuCount;
  int programStart;
  int programEnd;
  int idOffset;
  int keepBytes;  // 0: the sample image as it is
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << "code " << c.code; }

class Families : public Cli, public ::testing::WithParamInterface<FamilyCase> {};

TEST_P(Families, UpdateProgramsEveryMcu) {
  const FamilyCase& c = GetParam();
  const fs::path image = MakeImage(c.code, "image.vkr");
  if (c.keepBytes > 0) {
    auto bytes = ReadFileBytes(image);
    for (int i = c.programStart + c.keepBytes; i < c.programEnd; ++i) {
      if (i != c.idOffset) bytes[static_cast<std::size_t>(i)] = 0xFF;
    }
    WriteFileBytes(image, bytes);
  }
  const fs::path out = File("mcu.bin");
  auto sim =
      StartSim({"--code", std::to_string(c.code), "--link", "3", "--image-out", out.string()});

  const RunResult r = Loader({"update", image.string(), "--port", "COM3"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(LastLine(r.out), kComplete);
  ExpectPlainProgress(Lines(r.out), c.mcuCount);

  const auto expected = sim::ExpectedImage(ReadFileBytes(image), c.code);
  EXPECT_EQ(ImageOnceWritten(out, expected), expected) << "MCU 1";
  if (c.mcuCount == 2) {
    EXPECT_EQ(ImageOnceWritten(out.string() + ".2", expected), expected) << "MCU 2";
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(EveryFamily, Families, ::testing::Values(
    //          code mcus start   end      id      keep
    FamilyCase{   2, 1, 0x200,  0x4000,  0x2,    0},      // family 1
    FamilyCase{ 128, 2, 0x200,  0x4000,  0x2,    0},      // family 1, two MCUs
    FamilyCase{   4, 2, 0x600,  0x8000,  0xE,    0x1000}, // family 2
    FamilyCase{ 161, 1, 0x600,  0x8000,  0xE,    0x1000}, // family 3
    FamilyCase{   6, 1, 0x1400, 0x10000, 0xFFE0, 0},      // family 5
    FamilyCase{  32, 1, 0xC00,  0x10000, 0xBFC,  0x400},  // family 6
    FamilyCase{   9, 1, 0xC00,  0x8000,  0xBFC,  0x200},  // family 7
    FamilyCase{  11, 1, 0xC00,  0x4000,  0xBFC,  0x200}), // family 8
    [](const auto& info) { return "Code" + std::to_string(info.param.code); });
// clang-format on

// Ways an update ends without programming: the window's error box text on
// stderr, exactly, and the status for its kind.
struct FailureCase {
  const char* name;
  std::vector<std::string> simArgs;  // empty: no controller at all
  int imageCode;
  const char* error;
  int status;
  const char* statusLine;  // a text the status line showed, or ""
  const char* detail;      // the line after the error text, as a pattern; IMAGE: the file
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class Failures : public Cli, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(Failures, ShowTheErrorTextAndItsStatus) {
  const FailureCase& c = GetParam();
  const fs::path image = MakeImage(c.imageCode, "image.vkr");
  std::unique_ptr<SimProcess> sim;
  if (!c.simArgs.empty()) {
    auto args = c.simArgs;
    args.insert(args.end(), {"--link", "2"});
    sim = StartSim(args);
  }
  const RunResult r = Loader({"update", image.string(), "--port", "COM2"});
  EXPECT_EQ(r.status, c.status);
  const auto err = Lines(r.err);
  ASSERT_EQ(err.size(), 2u) << r.err;
  EXPECT_EQ(err[0], c.error);
  const std::string detail = std::regex_replace(c.detail, std::regex("IMAGE"), image.string());
  EXPECT_TRUE(std::regex_match(err[1], std::regex("velkor-loader: " + detail))) << err[1];
  const auto lines = Lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), kConnecting);
  EXPECT_EQ(r.out.find(kComplete), std::string::npos);
  if (*c.statusLine != '\0') {
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.statusLine), lines.end()) << r.out;
  }
}

INSTANTIATE_TEST_SUITE_P(
    EveryRow, Failures,
    ::testing::Values(
        FailureCase{
            "NoController", {}, 2, "Can not connect to a motor controller.", 4, "", "COM2: .+"},
        FailureCase{"NotUpgradeable",
                    {"--code", "2", "--application", "--app-version", "1.5"},
                    2,
                    "This motor controller is not user-upgradeable.",
                    5,
                    "",
                    "controller code 2 .*version 1\\.5.*"},
        FailureCase{"NotSupported",
                    {"--code", "12"},
                    2,
                    "The motor controller is not supported by this version of firmware loader.",
                    5,
                    "",
                    "controller code 12 has no profile \\(velkor-loader profiles lists the codes "
                    "it has\\)"},
        FailureCase{"WrongSize",
                    {"--code", "2"},
                    4,
                    "Not a valid Velkor file.",
                    3,
                    "",
                    "IMAGE: 32768 bytes; controller code 2 needs a file of 20480 bytes"},
        FailureCase{"WrongCode",
                    {"--code", "2"},
                    128,
                    "The firmware file is not for this motor controller.",
                    3,
                    "",
                    "IMAGE: code byte 128 \\(0x80\\) at 0x02; controller code 2 takes 2"},
        FailureCase{"ChecksumError",
                    {"--code", "2", "--fault", "badsum:block=3"},
                    2,
                    "Firmware update failed. Cycle power to motor controller and try again!",
                    1,
                    "Checksum error.",
                    "MCU 1: a block reply carried another checksum than the block's"},
        // The whole reply came in time; its terminator arrived as another byte.
        FailureCase{"BlockReplyWithoutItsEnd",
                    {"--code", "2", "--fault", "noend:block=3"},
                    2,
                    "Firmware update failed. Cycle power to motor controller and try again!",
                    1,
                    "",
                    R"(MCU 1: a block reply arrived without the "\." that ends it)"},
        FailureCase{"SilentBlock",
                    {"--code", "2", "--fault", "silent:block=3"},
                    2,
                    "Firmware update failed. Cycle power to motor controller and try again!",
                    1,
                    "",
                    "MCU 1: a block reply did not arrive complete within its time"}),
    [](const auto& info) { return std::string(info.param.name); });

// A file that cannot be opened ends the command before any port is touched:
// the only port, a pseudo-terminal of the test's own, sees no byte and keeps
// the rate the test gave it.
TEST_F(Cli, UnreadableFileEndsBeforeAnyPortIsTouched) {
  Pty port;
  termios t{};
  tcgetattr(port.Slave(), &t);
  cfsetspeed(&t, B1200);
  tcsetattr(port.Slave(), TCSANOW, &t);
  Link(1, port.SlavePath());
  fs::create_directory(File("folder.vkr"));
  const fs::path readOnly = MakeImage(2, "read-only.vkr");
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::group_read);

  const std::pair<fs::path, std::string> cases[] = {
      {File("missing.vkr"), "No such file or directory"},
      {File("folder.vkr"), "is a folder"},
      {readOnly, "is read-only (the file is opened for reading and writing)"},
  };
  for (const auto& [file, reason] : cases) {
    const RunResult r = Loader({"update", file.string()});
    EXPECT_EQ(r.status, 3) << file;
    EXPECT_EQ(r.err, "File open error.\nvelkor-loader: " + file.string() + ": " + reason + "\n");
    EXPECT_EQ(r.out, "");
  }
  termios after{};
  tcgetattr(port.Master(), &after);
  EXPECT_EQ(cfgetospeed(&after), B1200);
  int queued = -1;
  ASSERT_EQ(ioctl(port.Master(), FIONREAD, &queued), 0);
  EXPECT_EQ(queued, 0);
}

struct VersionCase {
  const char* name;
  std::vector<std::string> simArgs;
  const char* text;
};

void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.name; }

class Versions : public Cli, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(Versions, PrintTheStatusLine) {
  auto sim = StartSim(GetParam().simArgs);
  Link(4, sim->PtyPath());
  const RunResult r = Loader({"version"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The version alone on stdout, for v=$(velkor-loader version).
  EXPECT_EQ(r.out, GetParam().text + std::string("\n"));
  EXPECT_EQ(r.err, kConnecting + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    BootloaderAndApplication, Versions,
    ::testing::Values(
        VersionCase{"Bootloader",
                    {"--code", "2"},
                    "Version information is not available, but MC is ready for updating."},
        VersionCase{
            "Application", {"--code", "32", "--application", "--app-reply", "020F20"}, "2.15.20"},
        VersionCase{"ApplicationOnlyAt9600",
                    {"--code", "32", "--application", "--app-reply", "010A20", "--rates", "9600"},
                    "1.10.20"},
        VersionCase{"EchoingLink",
                    {"--code", "6", "--application", "--app-version", "2.21", "--echo"},
                    "2.21.06"}),
    [](const auto& info) { return std::string(info.param.name); });

// A version query that gets no version: the reason on stderr, status 1.
TEST_F(Cli, VersionFailuresSayWhy) {
  struct Case {
    std::vector<std::string> simArgs;
    std::string err;
  };
  const Case cases[] = {
      // Answers discovery, then not the version request.
      {{"--application", "--app-reply", "020F20", "--fault", "silent:app,skip=1"},
       "The motor controller did not answer the version request.\n"},
      // Digits that do not convert reach the top-level error handler.
      {{"--application", "--app-reply", "0Z0F20"}, "'$0Z' is not a valid integer value\n"},
  };
  int link = 10;
  for (const Case& c : cases) {
    auto args = c.simArgs;
    args.insert(args.end(), {"--link", std::to_string(++link)});
    auto sim = StartSim(args);
    const RunResult r = Loader({"version", "--port", "COM" + std::to_string(link)});
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.err, kConnecting + "\n" + c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(Cli, DevicePathNamesThePortDirectly) {
  auto sim = StartSim({"--code", "2", "--application", "--app-reply", "020F20"});
  const RunResult r = Loader({"version", "--port", sim->PtyPath()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LastLine(r.out), "2.15.20");
}

struct UsageCase {
  const char* name;
  std::vector<std::string> args;
};

void PrintTo(const UsageCase& c, std::ostream* os) { *os << c.name; }

class Usage : public Cli, public ::testing::WithParamInterface<UsageCase> {};

TEST_P(Usage, ErrorsGiveOneLineAndTheUsage) {
  const RunResult r = Loader(GetParam().args);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  const auto lines = Lines(r.err);
  ASSERT_GE(lines.size(), 2u) << r.err;
  EXPECT_TRUE(lines[0].starts_with("velkor-loader: ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("usage: velkor-loader ")) << lines[1];
}

INSTANTIATE_TEST_SUITE_P(
    BadCommandLines, Usage,
    ::testing::Values(UsageCase{"NoCommand", {}}, UsageCase{"UnknownCommand", {"flash"}},
                      UsageCase{"MissingFile", {"update"}},
                      UsageCase{"UnknownOption", {"update", "a.vkr", "--bogus"}},
                      UsageCase{"MissingPort", {"version", "--port"}},
                      UsageCase{"ExtraArgument", {"ports", "COM1"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Cli, HelpListsTheExitStatusesAndVersionPrintsTheRelease) {
  const RunResult help = Loader({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* needle : {"update", "version", "ports", "Exit status:", "130"}) {
    EXPECT_NE(help.out.find(needle), std::string::npos) << needle;
  }
  const RunResult version = Loader({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "velkor-loader " + std::string(kToolVersion) + "\n");
}

TEST_F(Cli, PortsListsEachLinkAndWhetherItOpens) {
  auto sim = StartSim({"--code", "2", "--link", "4"});
  // A port in use: the lock that every open of the loader takes is held.
  Pty held;
  ASSERT_EQ(flock(held.Slave(), LOCK_EX), 0);
  Link(7, held.SlavePath());
  const RunResult r = Loader({"ports", "--probe"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("(^|\n)COM4 +" + sim->PtyPath() + " \\(link\\) +link +opens\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)COM7 +" + held.SlavePath() +
                                                  " \\(link\\) +link +busy: in use by another")))
      << r.out;
}

// As a user without access to the device, `ports --probe` says how to get
// it, and so do update and version on that port and a scan that meets it.
TEST_F(Cli, NoAccessExplainsTheDialoutGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the loader as another user";
  Pty port;
  ASSERT_EQ(chown(port.SlavePath().c_str(), 0, 20), 0);  // group dialout on Debian
  ASSERT_EQ(chmod(port.SlavePath().c_str(), 0660), 0);
  Link(8, port.SlavePath());
  fs::permissions(File(""), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const fs::path image = MakeImage(2, "code2.vkr");
  fs::permissions(image, fs::perms::all);  // the update opens it for writing too

  const std::string hint =
      "add yourself to the dialout group: sudo usermod -aG dialout $USER, then log in again";
  const std::string named = "COM8 (" + port.SlavePath() + "): Permission denied; " + hint;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string shown;  // on stdout for ports, else on stderr
  };
  const std::vector<Case> cases{
      {{"ports", "--probe"}, 0, "permission denied: " + hint},
      {{"version", "--port", "COM8"}, 4, "velkor-loader: " + named + "\n"},
      {{"update", image.string(), "-p", "COM8"}, 4, "velkor-loader: " + named + "\n"},
      {{"version"}, 4, "no port from COM1 to COM255 could be opened; " + named + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", kLoader};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = RunProgram(args, Env());
    EXPECT_EQ(r.status, c.status) << r.err;
    const std::string& text = c.args[0] == "ports" ? r.out : r.err;
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace velkor::clitest
