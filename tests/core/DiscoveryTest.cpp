// Finding the controller (LinkToMC, Try_Auto_Baud) and the MC Version
// command, on the simulated line.
#include <algorithm>

#include "Fixture.hpp"
#include "velkor/Errors.hpp"

namespace velkor::testing {
namespace {

using Kind = sim::WireEvent::Kind;

// A line write together with the rate in force when it was made. The order of writes is kept, so
// front() and back() of a filtered list are the first and last in time.
struct RatedWrite {
  std::uint32_t baud;
  std::string bytes;
};

// Every write on COM n with the line rate it went out at.
std::vector<RatedWrite> RatedWrites(int n) {
  std::vector<RatedWrite> out;
  // The rate is carried forward from the latest Baud event. A write logged before the first Baud
  // event would be listed at 0.
  std::uint32_t baud = 0;
  for (const auto& e : sim::Events(n)) {
    if (e.kind == Kind::Baud) baud = e.baud;
    if (e.kind == Kind::Write) out.push_back({baud, e.bytes});
  }
  return out;
}

// Counts attempts, whether or not the port opened, so a port with nothing attached still counts.
int CountOpens(std::int64_t n) {
  const auto& a = sim::OpenAttempts();
  return static_cast<int>(std::count(a.begin(), a.end(), PortId{n, {}}));
}

class DiscoveryTest : public LoaderTest {};

// COM 9 opens but stays silent and no other port is attached, so the scan must go past a port that
// opens as well as past those that do not.
TEST_F(DiscoveryTest, NoControllerAnywhereTriesEveryPortAndReportsIt) {
  sim::AttachSilentPort(9);
  EXPECT_FALSE(loader->LinkToMC());
  for (int n = 1; n <= 255; ++n) {
    EXPECT_GE(CountOpens(n), 1) << n;
    EXPECT_NE(std::find(surface.log.begin(), surface.log.end(), "port:COM" + std::to_string(n)),
              surface.log.end());
  }
  // The scan ends at COM 255.
  EXPECT_EQ(CountOpens(256), 0);
  EXPECT_EQ(surface.portText, "COM1");
  EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(msg::NoController)});
  EXPECT_EQ(surface.status, "");
  EXPECT_TRUE(surface.autoDetect);
  EXPECT_EQ(sim::OpenHandles(), 0);
  EXPECT_EQ(port.BaudRate, 9600);  // a port opened during the scan
}

// With detection off, only COM 4 is tried, so the time measured is the cost of one silent port.
// The tolerance accepts 2.52 to 2.64 s on the simulated clock.
TEST_F(DiscoveryTest, SilentPortCostsItsPausesAndTimeOuts) {
  sim::AttachSilentPort(4);
  surface.autoDetect = false;
  surface.portText = "COM4";
  const auto start = sim::NowUs();
  EXPECT_FALSE(loader->LinkToMC());
  const double seconds = static_cast<double>(sim::NowUs() - start) / 1e6;
  EXPECT_NEAR(seconds, 2.58, 0.06);
}

struct PortTextCase {
  const char* text;
  int port;  // 0: no port is tried
};

// Each case runs discovery with the port typed by hand, so the outcome depends on how the text is
// read and not on a scan.
class PortTextTest : public LoaderTest, public ::testing::WithParamInterface<PortTextCase> {};

TEST_P(PortTextTest, PortTextNamesOnePortOrNone) {
  const auto& c = GetParam();
  // Cases that name no port still get a controller, on COM 12. A lenient reading of "COM12a" would
  // find it and fail the test, so the miss must come from the text.
  Controller(c.port == 0 ? 12 : c.port, Bootloader(2));
  surface.autoDetect = false;
  surface.portText = c.text;
  const bool found = loader->LinkToMC();
  if (c.port == 0) {
    EXPECT_FALSE(found);
    // Unusable text is rejected before any port is opened, and it stays in the box as it was
    // typed.
    EXPECT_TRUE(sim::OpenAttempts().empty());
    EXPECT_EQ(surface.portText, c.text);
    EXPECT_EQ(surface.errorBoxes.size(), 1u);
    return;
  }
  EXPECT_TRUE(found);
  for (const auto& a : sim::OpenAttempts()) EXPECT_EQ(a, (PortId{c.port, {}}));
  // The box is rewritten in the plain form: "xyz12" becomes "COM12" and "COM007" becomes "COM7".
  EXPECT_EQ(surface.portText, "COM" + std::to_string(c.port));
  EXPECT_FALSE(surface.autoDetect);
  EXPECT_FALSE(surface.Enabled(Control::cbPort));
  EXPECT_TRUE(surface.errorBoxes.empty());
  // Discovery closes the port again but leaves it selected.
  EXPECT_EQ(port.DeviceName, ComDevicePath(c.port));
  EXPECT_FALSE(port.Enabled);
}

// The expected ports follow from dropping the first three characters, whatever they are, and
// reading the rest as a whole number. "1237" gives 7, a leading blank, plus sign or zeros are
// accepted, while "7" leaves nothing to read and "12a" is no number.
INSTANTIATE_TEST_SUITE_P(Texts, PortTextTest,
                         ::testing::Values(PortTextCase{"COM7", 7}, PortTextCase{"COM12", 12},
                                           PortTextCase{"xyz12", 12}, PortTextCase{"COM 12", 12},
                                           PortTextCase{"7", 0}, PortTextCase{"COM", 0},
                                           PortTextCase{"COMx", 0}, PortTextCase{"COM12a", 0},
                                           PortTextCase{"1237", 7}, PortTextCase{"tty7", 7},
                                           PortTextCase{"COM+7", 7}, PortTextCase{"COM007", 7},
                                           PortTextCase{"", 0}));

// The bootloader answers "I1." at 115200, so neither a lower rate nor the application request
// ":e1" is needed.
TEST_F(DiscoveryTest, BootloaderAtFirstRateNeverGetsTheApplicationRequest) {
  Controller(2, Bootloader(0x80));
  EXPECT_TRUE(loader->LinkToMC());
  EXPECT_TRUE(loader->MCInBootloaderStatus);
  EXPECT_EQ(loader->Response[0], 0x80);
  EXPECT_EQ(loader->Response[1], '.');
  // The reply is two bytes, the code and ".", and the rest of the buffer must be zero, with
  // nothing left over from an earlier wait.
  EXPECT_TRUE(std::all_of(loader->Response.begin() + 2, loader->Response.end(),
                          [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(port.BaudRate, 115200);
  EXPECT_FALSE(Wrote(2, ":e1\r"));
  EXPECT_EQ(surface.portText, "COM2");
  EXPECT_EQ(surface.status, "");
  EXPECT_EQ(sim::OpenHandles(), 0);
}

// At the two higher rates the controller returns garbage to "I1.". That means the rate is wrong,
// so ":e1" may go out only at 9600, where "I1." is not garbled.
TEST_F(DiscoveryTest, GarbledIdentifyAnswerSkipsTheApplicationRequestAtThatRate) {
  auto config = Application(2, 2, 0);
  config.rates = {9600};
  config.garbageAtOtherRates = true;
  Controller(1, config);
  EXPECT_TRUE(loader->LinkToMC());
  EXPECT_FALSE(loader->MCInBootloaderStatus);
  for (const auto& w : RatedWrites(1)) {
    if (w.bytes == ":e1\r") {
      EXPECT_EQ(w.baud, 9600u);
    }
  }
}

TEST_F(DiscoveryTest, ApplicationOnlyAt9600) {
  auto config = Application(0x20, 2, 15);
  config.rates = {9600};
  Controller(3, config);
  surface.autoDetect = false;
  surface.portText = "COM3";
  EXPECT_TRUE(loader->LinkToMC());
  EXPECT_FALSE(loader->MCInBootloaderStatus);
  EXPECT_EQ(port.BaudRate, 9600);
  // The digits are version 2, version 15 as hex 0F, and code 0x20, closed by a carriage return.
  // The comparison starts at index 1, after the reply's first byte.
  EXPECT_EQ(std::string(loader->Response.begin() + 1, loader->Response.begin() + 8), "020F20\r");
  int identifies = 0;
  // Each comparison adds 1 or 0, so the sum is the number of "I1." writes.
  for (const auto& w : RatedWrites(3)) identifies += w.bytes == "I1.";
  EXPECT_EQ(identifies, 3);  // one per rate, each unanswered
}

TEST_F(DiscoveryTest, EchoingLineRaisesAndDropsRtsAroundEachCommand) {
  auto config = Bootloader(2);
  config.echo = true;
  Controller(1, config);
  EXPECT_TRUE(loader->LinkToMC());
  EXPECT_TRUE(loader->SimpleBusMode);
  // The echo is read into Response first and the two-byte reply then overwrites indexes 0 and 1,
  // so index 2 still holds the echo.
  EXPECT_EQ(loader->Response[2], '.');  // the last echo byte of "I1."
  // From the echo probe on, every command goes out with RTS raised, and
  // RTS is low again before the next one.
  const auto& events = sim::Events(1);
  bool probing = false;
  bool rts = false;
  for (const auto& e : events) {
    if (e.kind == Kind::Rts) rts = e.level;
    // Opening a port leaves RTS low, so a level remembered from an earlier open must not carry
    // over.
    if (e.kind == Kind::Open) rts = false;
    if (e.kind != Kind::Write) continue;
    if (e.bytes == "I1.") {
      EXPECT_TRUE(e.rtsAtWrite);
      probing = true;
    }
  }
  EXPECT_TRUE(probing);
  EXPECT_FALSE(rts);
}

// The controller never answers the wake-up, so both attempts run in full, the first at 38400 and
// the last at 9600.
TEST_F(DiscoveryTest, HighSpeedOptionStartsTheWakeUpAt38400) {
  auto config = Bootloader(2);
  config.answerWakeUp = false;
  Controller(1, config);
  surface.highSpeedVisible = true;
  surface.highSpeedChecked = true;
  // Try_Auto_Baud works on the port already selected. Here no LinkToMC call comes first to choose
  // one.
  port.SelectPort(PortId{1, {}});
  loader->Try_Auto_Baud();
  std::vector<std::uint32_t> wakeRates;
  for (const auto& w : RatedWrites(1)) {
    // The wake-up characters are written one at a time, so each "U" is a write of its own. Two
    // attempts of two pairs make eight, and the NUL between the pairs is not counted.
    if (w.bytes == "U") wakeRates.push_back(w.baud);
  }
  ASSERT_EQ(wakeRates.size(), 8u);  // two attempts of "UU", NUL, "UU"
  EXPECT_EQ(wakeRates.front(), 38400u);
  EXPECT_EQ(wakeRates.back(), 9600u);
  EXPECT_EQ(port.BaudRate, 9600);
  EXPECT_FALSE(port.Enabled);
}

TEST_F(DiscoveryTest, WakeUpAnswerEndsAfterTheFirstHalf) {
  Controller(1, Bootloader(2));
  port.SelectPort(PortId{1, {}});
  EXPECT_TRUE(loader->Try_Auto_Baud());
  // The NUL comes between the two halves, so its absence shows that the second half was not
  // started. The string is built with a length because a "\0" literal would convert to an empty
  // string.
  EXPECT_FALSE(Wrote(1, std::string(1, '\0')));
  EXPECT_FALSE(port.Enabled);
}

TEST_F(DiscoveryTest, WakeUpFloodIsReadWithoutOverrunAndJudgedByItsLastByte) {
  auto config = Bootloader(2);
  config.faults.push_back(
      {.kind = sim::Fault::Kind::Flood, .step = sim::Step::WakeUp, .count = 300, .fill = 'x'});
  Controller(1, config);
  port.SelectPort(PortId{1, {}});
  EXPECT_FALSE(loader->Try_Auto_Baud());  // the last byte is not "."
  // Response starts with "." although the call returned false, so the verdict cannot have come
  // from the first byte.
  EXPECT_EQ(loader->Response[0], '.');
}

TEST_F(DiscoveryTest, SecondCommandGoesStraightToThePortFound) {
  Controller(5, Bootloader(2));
  ASSERT_TRUE(loader->LinkToMC());
  // The attempt log keeps growing, so its size here marks where the second command's attempts
  // begin. The first command scanned up to COM 5, and the second must not go through COM 1 to 4
  // again.
  const auto attempts = sim::OpenAttempts().size();
  ASSERT_TRUE(loader->LinkToMC());
  const std::vector<PortId> second(sim::OpenAttempts().begin() + static_cast<long>(attempts),
                                   sim::OpenAttempts().end());
  ASSERT_FALSE(second.empty());
  for (const auto& a : second) EXPECT_EQ(a, (PortId{5, {}}));
}

// The text "COM" names no port, so nothing is opened and the resets must happen before any
// controller is contacted. FirmwareSize is not cleared by discovery.
TEST_F(DiscoveryTest, ResetsTheProfileFlagsItOwns) {
  profile.Family = 5;
  profile.AutoBaudOnEquals = true;
  profile.FirmwareSize = 0x8000;
  surface.autoDetect = false;
  surface.portText = "COM";
  loader->LinkToMC();
  EXPECT_EQ(profile.Family, 0);
  EXPECT_FALSE(profile.AutoBaudOnEquals);
  EXPECT_EQ(profile.FirmwareSize, 0x8000);
}

// MC Version.

struct VersionCase {
  const char* replyChars;
  const char* text;
};

class VersionTest : public LoaderTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, ApplicationVersionText) {
  auto config = Application(0x20, 2, 0);
  config.appReplyChars = GetParam().replyChars;
  Controller(1, config);
  // The load button is enabled after a command only if the file name box holds text, so the check
  // on btPGMLoad needs a name here.
  surface.fileName = "x.vkr";
  loader->btVersionClick();
  EXPECT_EQ(surface.status, GetParam().text);
  EXPECT_EQ(surface.colour, StatusColour::Neutral);
  EXPECT_TRUE(surface.errorBoxes.empty());
  EXPECT_EQ(sim::OpenHandles(), 0);
  EXPECT_TRUE(surface.Enabled(Control::btPGMLoad));
  EXPECT_TRUE(surface.Enabled(Control::btVersion));
}

// The first two pairs are hex and shown in decimal, in either letter case: "0F" gives 15 and "0a"
// gives 10. The last pair is shown as received, so "0A" stays "0A".
INSTANTIATE_TEST_SUITE_P(Texts, VersionTest,
                         ::testing::Values(VersionCase{"020F20", "2.15.20"},
                                           VersionCase{"00000A", "0.0.0A"},
                                           VersionCase{"010A20", "1.10.20"},
                                           VersionCase{"0a0f20", "10.15.20"}));

TEST_F(DiscoveryTest, VersionFromBootloaderSendsNothingMore) {
  Controller(1, Bootloader(2));
  loader->btVersionClick();
  EXPECT_EQ(surface.status, msg::BootloaderVersion);
  EXPECT_FALSE(Wrote(1, ":e1\r"));
}

// On this line the request itself comes back ahead of the reply and must be removed before the
// digits are read.
TEST_F(DiscoveryTest, VersionOnEchoingLineShowsNoEchoBytes) {
  auto config = Application(0x20, 2, 15);
  config.echo = true;
  Controller(1, config);
  loader->btVersionClick();
  EXPECT_EQ(surface.status, "2.15.20");
}

// The first application request, made by discovery, is answered. With skip at 1 the fault silences
// the one after it, which the version command sends, and that ends without an error box.
TEST_F(DiscoveryTest, VersionSecondRequestUnansweredLeavesStatusEmpty) {
  auto config = Application(0x20, 2, 15);
  config.faults.push_back(
      {.kind = sim::Fault::Kind::Silent, .step = sim::Step::AppIdentify, .skip = 1});
  Controller(1, config);
  loader->btVersionClick();
  EXPECT_EQ(surface.status, "");
  EXPECT_TRUE(surface.errorBoxes.empty());
  EXPECT_FALSE(surface.Enabled(Control::btPGMLoad));  // the file name box is empty
  EXPECT_TRUE(surface.Enabled(Control::btVersion));
  EXPECT_EQ(sim::OpenHandles(), 0);
}

// "0G" is not hex, so the conversion throws out of btVersionClick. By then the port must be
// closed, the controls enabled and the command marked as ended, or the next command could not run.
TEST_F(DiscoveryTest, VersionConversionErrorLeavesAfterTheCleanup) {
  auto config = Application(0x20, 2, 15);
  config.appReplyChars = "0G0F20";
  Controller(1, config);
  surface.fileName = "f.vkr";
  try {
    loader->btVersionClick();
    FAIL() << "no conversion error";
  } catch (const ConvertError& e) {
    EXPECT_STREQ(e.what(), "'$0G' is not a valid integer value");
  }
  EXPECT_EQ(surface.status, "");
  EXPECT_EQ(sim::OpenHandles(), 0);
  for (Control c :
       {Control::btPGMLoad, Control::btVersion, Control::btSelectPGMFile, Control::ePGMFileName}) {
    EXPECT_TRUE(surface.Enabled(c));
  }
  EXPECT_FALSE(loader->CommandRunning());
}

// The version command adds no message of its own after a failed discovery, so exactly one box
// appears.
TEST_F(DiscoveryTest, VersionWithoutControllerShowsDiscoveryBoxOnly) {
  loader->btVersionClick();
  EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(msg::NoController)});
  EXPECT_EQ(surface.status, "");
  EXPECT_TRUE(surface.Enabled(Control::btVersion));
}

}  // namespace
}  // namespace velkor::testing
