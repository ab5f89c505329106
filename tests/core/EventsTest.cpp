// The event stream and the outcomes: what an observer learns of a command,
// and the one table that ties every outcome to its text and exit status.
#include <algorithm>
#include <set>
#include <variant>

#include "ExitStatus.hpp"
#include "Fixture.hpp"

namespace velkor::testing {
namespace {

// Keeps a copy of each event in the order OnEvent receives it, so a test can run a whole command
// first and then ask about the events by kind (All), as a short sequence (Story), or directly
// through the list.
struct Recorder : LoaderObserver {
  std::vector<Event> events;
  void OnEvent(const Event& e) override { events.push_back(e); }

  // Picks one alternative of the event's variant and copies the matches out in arrival order. The
  // position of an event among the others is lost: entry i of two such lists belongs together only
  // where the loader reports the two kinds in pairs, as with BlockSent and BlockAnswered.
  template <typename T>
  std::vector<T> All() const {
    std::vector<T> out;
    for (const auto& e : events) {
      if (const T* p = std::get_if<T>(&e.data)) out.push_back(*p);
    }
    return out;
  }
  // The kinds of the events that tell the story of a command, in order.
  std::vector<std::string> Story() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      // Kinds with no branch below add nothing, so block, progress and wait events do not lengthen
      // the story with the size of the image. A new event kind also compiles here unnoticed and
      // stays out of the story until it gets a branch.
      std::visit(
          [&out](const auto& d) {
            using T = std::decay_t<decltype(d)>;
            // T must be the decayed type: d is a const reference, and is_same_v against the plain
            // event type would otherwise be false in each branch.
            if constexpr (std::is_same_v<T, events::PortTried>) out.push_back("port " + d.name);
            if constexpr (std::is_same_v<T, events::RateTried>) {
              out.push_back("rate " + std::to_string(d.rate));
            }
            if constexpr (std::is_same_v<T, events::Identified>) out.push_back("identified");
            if constexpr (std::is_same_v<T, events::ProfileChosen>) out.push_back("profile");
            if constexpr (std::is_same_v<T, events::TransferPlanned>) out.push_back("planned");
            if constexpr (std::is_same_v<T, events::McuStarted>) {
              out.push_back("mcu " + std::to_string(d.mcu));
            }
            if constexpr (std::is_same_v<T, events::McuFinished>) {
              // The flag is printed as a number, so a unit that went well reads "mcu done 1" and a
              // failed one "mcu done 0".
              out.push_back("mcu done " + std::to_string(d.ok));
            }
            if constexpr (std::is_same_v<T, events::Finished>) {
              out.push_back(std::string("finished ") + std::string(Describe(d.outcome).name));
            }
          },
          e.data);
    }
    return out;
  }
};

class EventsTest : public LoaderTest {
 protected:
  void SetUp() override {
    LoaderTest::SetUp();
    // Attached before the test body runs, so the first event of the first command is already
    // recorded.
    loader->SetObserver(&recorder);
  }
  Recorder recorder;
  TempDir dir;
};

TEST_F(EventsTest, OneUpdateTellsItsWholeStory) {
  auto& model = Controller(4, Bootloader(2));
  const auto image = sim::MakeSampleImage(2, 5);
  surface.fileName = dir.Write("fw.vkr", image);
  surface.portText = "COM4";
  // With detection off only the port named above is tried, which is why the story holds a single
  // "port" entry.
  surface.autoDetect = false;
  loader->btPGMLoadClick();
  ASSERT_EQ(surface.status, msg::UpdateComplete);
  ASSERT_TRUE(model.Image(1) == sim::ExpectedImage(image, 2));

  // Two "finished" entries are expected: finding the controller ends with an outcome of its own
  // before the transfer is planned. LastOutcome must then give the later one, Updated.
  const std::vector<std::string> story = {
      "port COM4", "rate 115200", "identified", "finished controller_found", "profile",
      "planned",   "mcu 1",       "mcu done 1", "finished updated"};
  EXPECT_EQ(recorder.Story(), story);
  EXPECT_EQ(loader->LastOutcome(), Outcome::Updated);

  const auto tried = recorder.All<events::PortTried>();
  EXPECT_TRUE(tried.at(0).opened);
  EXPECT_EQ(tried.at(0).number, 4);
  const auto id = recorder.All<events::Identified>().at(0);
  EXPECT_TRUE(id.bootloader);
  EXPECT_EQ(id.controllerCode, 2);
  EXPECT_EQ(id.rate, 115200);
  const auto profileEvent = recorder.All<events::ProfileChosen>().at(0);
  EXPECT_EQ(profileEvent.family, 1);
  EXPECT_EQ(profileEvent.mcuCount, 1);
  EXPECT_EQ(profileEvent.firmwareSize, 0x5000);

  // Every block in order, each answered with its own checksum.
  const auto plan = recorder.All<events::TransferPlanned>().at(0);
  const auto sent = recorder.All<events::BlockSent>();
  const auto answered = recorder.All<events::BlockAnswered>();
  // Both sizes are asserted, not just expected, because the loop below indexes the two lists with
  // the same i.
  ASSERT_EQ(static_cast<std::int32_t>(sent.size()), plan.blocksPerMcu);
  ASSERT_EQ(answered.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Blocks advance by 16 without gap or repeat: the fourth one (i = 3) must start at
    // programStart + 48.
    EXPECT_EQ(sent[i].offset, plan.programStart + static_cast<std::int32_t>(i) * 16);
    EXPECT_TRUE(answered[i].checksumOk);
    EXPECT_EQ(answered[i].checksum, sent[i].checksum);
  }
  const auto progress = recorder.All<events::Progress>();
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().percent, 100);

  // The bytes reported are exactly the bytes the line carried, write by write.
  std::vector<std::string> reported;
  for (const auto& w : recorder.All<events::BytesWritten>()) reported.push_back(w.bytes);
  // Compared as lists of writes, not as one joined string, so two writes reported as one would
  // fail even though the bytes agree.
  EXPECT_EQ(reported, Writes(4));

  // Time stamps never go back, and every wait is named.
  for (std::size_t i = 1; i < recorder.events.size(); ++i) {
    // Equal stamps are allowed, since neighbouring events may fall in the same microsecond.
    EXPECT_LE(recorder.events[i - 1].timeUs, recorder.events[i].timeUs);
  }
  for (const auto& w : recorder.All<events::WaitStarted>()) EXPECT_FALSE(w.what.empty());
  const auto pauses = recorder.All<events::Paused>();
  EXPECT_TRUE(std::any_of(pauses.begin(), pauses.end(), [](const events::Paused& p) {
    return p.what == proto::kProgramSettlePause.name && p.ms == 500;
  }));
}

TEST_F(EventsTest, ADiscoveryThatFindsNothingTriesEveryPort) {
  // Port 9 can be opened but never answers, so the scan has to go past it to the end instead of
  // stopping there.
  sim::AttachSilentPort(9);
  loader->btVersionClick();
  const auto tried = recorder.All<events::PortTried>();
  ASSERT_EQ(tried.size(), 255u);
  for (std::size_t i = 0; i < tried.size(); ++i) {
    EXPECT_EQ(tried[i].number, static_cast<std::int64_t>(i) + 1);
    // Index 8 is port 9, the only one expected to open.
    EXPECT_EQ(tried[i].opened, i + 1 == 9);
  }
  // Only the port that opened was probed, at each rate in turn.
  std::vector<std::int32_t> rates;
  for (const auto& r : recorder.All<events::RateTried>()) rates.push_back(r.rate);
  EXPECT_EQ(rates, (std::vector<std::int32_t>{115200, 38400, 9600}));
  EXPECT_EQ(recorder.All<events::WakeUp>().size(), 2u);
  EXPECT_TRUE(recorder.All<events::Identified>().empty());
  ASSERT_FALSE(recorder.events.empty());
  // get_if gives null when the last event is of another kind; the assertion after it turns that
  // into a failure before last is dereferenced.
  const auto* last = std::get_if<events::Finished>(&recorder.events.back().data);
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->outcome, Outcome::NoController);
  EXPECT_EQ(loader->LastOutcome(), Outcome::NoController);
}

TEST_F(EventsTest, TheScanFilterSkipsPortsWithoutOpeningThem) {
  Controller(3, Bootloader(2));
  Controller(5, Bootloader(4));
  // Port 3 has a controller too, and would answer first if the filter were ignored. Ports 1 to 4
  // are skipped, port 5 is tried and answers, and the scan ends there, hence four skips and one
  // try.
  loader->ScanFilter = [](std::int64_t n) { return n == 5; };
  loader->btVersionClick();
  EXPECT_EQ(loader->LastOutcome(), Outcome::BootloaderAnswered);
  EXPECT_EQ(recorder.All<events::PortSkipped>().size(), 4u);
  EXPECT_EQ(recorder.All<events::PortTried>().size(), 1u);
  // Code 4 is the controller on port 5; the one on port 3 has code 2.
  EXPECT_EQ(recorder.All<events::Identified>().at(0).controllerCode, 4);
  EXPECT_TRUE(sim::Events(3).empty());
}

TEST_F(EventsTest, VersionOutcomesSayWhoAnswered) {
  Controller(1, Application(2, 1, 10));
  loader->btVersionClick();
  EXPECT_EQ(loader->LastOutcome(), Outcome::VersionShown);
  const auto id = recorder.All<events::Identified>().at(0);
  EXPECT_FALSE(id.bootloader);
  // Each version part becomes two hexadecimal digits: 1 gives "01" and 10 gives "0A".
  EXPECT_EQ(id.versionDigits, "010A");
  EXPECT_EQ(id.controllerCode, 2);
}

// Each outcome: its stable name, the operator's text, and the command line's
// exit status.
struct OutcomeRow {
  Outcome outcome;
  std::string_view text;
  int exitStatus;
};

TEST(OutcomeTable, EveryOutcomeHasItsTextAndStatus) {
  using namespace velkor::production;
  const OutcomeRow rows[] = {
      {Outcome::None, "", kFailed},
      {Outcome::ControllerFound, "", kOk},
      {Outcome::NoController, "Can not connect to a motor controller.", kNoController},
      {Outcome::VersionShown, "", kOk},
      {Outcome::BootloaderAnswered,
       "Version information is not available, but MC is ready for updating.", kOk},
      {Outcome::NoVersionReply, "", kFailed},
      {Outcome::Updated, "Update Complete. Turn off power.", kOk},
      {Outcome::FileOpenError, "File open error.", kFileProblem},
      {Outcome::NotValidFile, "Not a valid Velkor file.", kFileProblem},
      {Outcome::WrongFile, "The firmware file is not for this motor controller.", kFileProblem},
      {Outcome::NotSigned, "The firmware file is not signed by a trusted key.", kFileProblem},
      {Outcome::NotUpgradeable, "This motor controller is not user-upgradeable.", kNotSupported},
      {Outcome::NotSupported,
       "The motor controller is not supported by this version of firmware loader.", kNotSupported},
      {Outcome::TransferFailedChecksum, msg::UpdateFailed, kFailed},
      {Outcome::TransferFailedNoBlockReply, msg::UpdateFailed, kFailed},
      {Outcome::TransferFailedNoReplyEnd, msg::UpdateFailed, kFailed},
      {Outcome::TransferFailedNulNotRepaired, msg::UpdateFailed, kFailed},
      {Outcome::TransferFailedNoProgramReply, msg::UpdateFailed, kFailed},
      {Outcome::TransferFailed, msg::UpdateFailed, kFailed},
      {Outcome::ConversionError, "", kFailed},
      {Outcome::ReadBeyondEnd, "Read beyond end of file", kFailed},
      {Outcome::Cancelled, "", 130},
      {Outcome::Error, "", kFailed},
  };
  // Together with the unique names checked in the loop, equal sizes mean no outcome is left out
  // and none is listed twice. An outcome added to the table fails here until it has a row.
  ASSERT_EQ(std::size(rows), Outcomes().size());
  std::set<std::string_view> names;
  for (const auto& row : rows) {
    const OutcomeInfo& info = Describe(row.outcome);
    EXPECT_EQ(info.outcome, row.outcome);
    EXPECT_EQ(info.text, row.text) << info.name;
    EXPECT_EQ(StatusFor(row.outcome), row.exitStatus) << info.name;
    // Success has to follow the exit status. The extra condition keeps None from counting as a
    // success even if its row were given kOk.
    EXPECT_EQ(info.success, row.exitStatus == kOk && row.outcome != Outcome::None) << info.name;
    // insert reports false in second when the name is already in the set, so two outcomes sharing
    // a name fail at the later one.
    EXPECT_TRUE(names.insert(info.name).second) << info.name;
  }
  // The failed transfer rows compare against this same constant and would pass whatever it said;
  // only this line pins its wording.
  EXPECT_EQ(msg::UpdateFailed,
            "Firmware update failed. Cycle power to motor controller and try again!");
}

}  // namespace
}  // namespace velkor::testing
