// The Update command through every way out, checking what it leaves behind:
// the file and the port closed, the controls enabled, the status line.
#include <filesystem>

#include "Fixture.hpp"
#include "velkor/Errors.hpp"

namespace velkor::testing {
namespace {

// Whether this process still holds `path` open. On POSIX its descriptors say
// so; on Windows a file open without delete sharing cannot be renamed.
bool HeldOpen(const std::string& path) {
  // On Linux this directory holds one symbolic link for each open descriptor, and the link of a
  // file points to its absolute path.
  const std::filesystem::path fds("/proc/self/fd");
  // An absolute POSIX path starts with a slash, a Windows path with its drive letter. The path
  // must not be empty, as front() has no meaning then.
  if (path.front() == '/') {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code rec;
      // A link that cannot be read gives an empty path, which does not match, where the overload
      // without an error code would throw.
      if (std::filesystem::read_symlink(e.path(), rec) == std::filesystem::path(path)) ++n;
    }
    return n > 0;
  }
  std::error_code ec;
  // A failed rename counts as held open. A successful one is undone below, so the file is back
  // under its name for the checks that follow.
  std::filesystem::rename(path, path + ".probe", ec);
  if (ec) return true;
  std::filesystem::rename(path + ".probe", path, ec);
  return false;
}

// Attach sets up a controller and a file for it, Run issues the command and ExpectCleanedUp checks
// what is left. The WhileBoxUp members are filled during Run and keep their initial values if no
// error box appears.
class UpdateTest : public LoaderTest {
 protected:
  sim::ControllerModel& Attach(sim::ModelConfig config) {
    auto& model = Controller(1, config);
    const int code = config.controllerCode;
    image = sim::MakeSampleImage(code, 3);
    // If no sample comes back for the code, the image for code 2 is used, so that there is still a
    // file to open and the command can get as far as the controller.
    if (image.empty()) image = sim::MakeSampleImage(2, 3);
    path = dir.Write("fw.vkr", image);
    SetFileName(path);
    return model;
  }
  // As typed into the file name box, which enables Update.
  void SetFileName(const std::string& name) {
    surface.fileName = name;
    surface.enabled[Control::btPGMLoad] = !name.empty();
  }
  void Run() {
    // The state has to be caught while the box is up: when the command returns, the status is
    // cleared, the colour is neutral and the file is closed again.
    surface.onErrorBox = [this](const std::string&) {
      colourWhileBoxUp = surface.colour;
      statusWhileBoxUp = surface.status;
      fileOpenWhileBoxUp = HeldOpen(path);
      disabledWhileBoxUp = !surface.Enabled(Control::btVersion);
    };
    loader->btPGMLoadClick();
  }
  void ExpectCleanedUp() {
    EXPECT_EQ(sim::OpenHandles(), 0);
    EXPECT_FALSE(HeldOpen(path));
    for (Control c : {Control::btPGMLoad, Control::btVersion, Control::btSelectPGMFile,
                      Control::ePGMFileName}) {
      // Update is enabled just when a file name is present; the other three controls must be
      // enabled whatever the name is.
      EXPECT_EQ(surface.Enabled(c), c != Control::btPGMLoad || !surface.fileName.empty());
    }
    EXPECT_FALSE(loader->CommandRunning());
  }
  // Searches the log instead of the current state, so that a control disabled for a moment and
  // enabled again is still noticed.
  bool EverDisabled() const {
    return std::find(surface.log.begin(), surface.log.end(), "enable:btVersion=0") !=
           surface.log.end();
  }

  TempDir dir;
  std::vector<std::uint8_t> image;
  std::string path;
  StatusColour colourWhileBoxUp = StatusColour::Neutral;
  std::string statusWhileBoxUp;
  bool fileOpenWhileBoxUp = false;
  bool disabledWhileBoxUp = false;
};

TEST_F(UpdateTest, SuccessEndsLimeWithEverythingClosed) {
  auto& model = Attach(Bootloader(0x80));
  Run();
  EXPECT_TRUE(surface.errorBoxes.empty());
  EXPECT_EQ(surface.status, msg::UpdateComplete);
  EXPECT_EQ(surface.colour, StatusColour::Lime);
  EXPECT_EQ(loader->LastOutcome(), Outcome::Updated);
  EXPECT_EQ(loader->MCUCount, 2);
  EXPECT_EQ(profile.Family, 1);
  // Code 0x80 is 128, which has two MCUs. The second one's image shows that the update went on
  // past the first.
  EXPECT_TRUE(model.Image(2) == sim::ExpectedImage(image, 0x80));
  ExpectCleanedUp();
}

TEST_F(UpdateTest, ApplicationIsUpdatedThroughItsBootloader) {
  auto& model = Attach(Application(6, 2, 3));
  Run();
  EXPECT_EQ(surface.status, msg::UpdateComplete);
  EXPECT_TRUE(model.Image(1) == sim::ExpectedImage(image, 6));
  ExpectCleanedUp();
}

struct RefusalCase {
  const char* name;
  // The first two characters are the major version and the last two the controller code, both as
  // hexadecimal digits: "02002a" is major 2 and code 0x2a.
  const char* appChars;  // bytes 1 to 6 of the application's reply
  Outcome outcome;       // NotValidFile: the command went on to the file checks
};

class ApplicationReplyTest : public UpdateTest,
                             public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ApplicationReplyTest, VersionAndCodeFromTheApplicationReply) {
  auto config = Application(2, 2, 0);
  config.appReplyChars = GetParam().appChars;
  Attach(config);
  // A file that fits no controller, so a command that goes on stops at the size check.
  path = dir.Write("fw.vkr", std::vector<std::uint8_t>(10, 0));
  SetFileName(path);
  Run();
  EXPECT_EQ(loader->LastOutcome(), GetParam().outcome);
  EXPECT_EQ(surface.errorBoxes,
            std::vector<std::string>{std::string(Describe(GetParam().outcome).text)});
  // The controls are disabled after the version and the code have been accepted, so of these
  // outcomes just the size refusal follows a disabling.
  EXPECT_EQ(EverDisabled(), GetParam().outcome == Outcome::NotValidFile);
  EXPECT_EQ(surface.status, "");
  ExpectCleanedUp();
}

// The version limit lies between 01, which is refused, and 02, which goes on. For the code, 2a is
// 42 and folds to 32, A0 is 160 with a row of its own, and 30 is 48, which has no profile.
INSTANTIATE_TEST_SUITE_P(
    Replies, ApplicationReplyTest,
    ::testing::Values(RefusalCase{"Major01", "010002", Outcome::NotUpgradeable},
                      RefusalCase{"Major00", "000002", Outcome::NotUpgradeable},
                      RefusalCase{"Major02", "020002", Outcome::NotValidFile},
                      RefusalCase{"Major10", "100002", Outcome::NotValidFile},
                      RefusalCase{"Major0A", "0A0002", Outcome::NotValidFile},
                      RefusalCase{"Code2a", "02002a", Outcome::NotValidFile},
                      RefusalCase{"CodeA0", "0200A0", Outcome::NotValidFile},
                      RefusalCase{"Code30", "020030", Outcome::NotSupported}),
    [](const auto& info) { return std::string(info.param.name); });

// The update is refused because of the ten-byte file, but the profile is selected before that
// check and can be examined afterwards.
TEST_F(UpdateTest, ApplicationCodeSelectsItsProfile) {
  auto config = Application(0x2a, 2, 0);
  Attach(config);
  path = dir.Write("fw.vkr", std::vector<std::uint8_t>(10, 0));
  SetFileName(path);
  Run();
  EXPECT_EQ(profile.Family, 6);  // 42 folds to 32
}

TEST_F(UpdateTest, UnsupportedCodeNeverDisablesTheControls) {
  Attach(Bootloader(48));
  Run();
  EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(msg::NotSupported)});
  EXPECT_EQ(loader->LastOutcome(), Outcome::NotSupported);
  EXPECT_FALSE(EverDisabled());
  EXPECT_EQ(loader->MCUCount, 0);
  // The file is opened before the controller's code is judged, so this refusal has a file to close
  // as well.
  EXPECT_TRUE(fileOpenWhileBoxUp);
  ExpectCleanedUp();
}

TEST_F(UpdateTest, NoControllerShowsOnlyTheDiscoveryBox) {
  // Nothing is attached to the line, so the file is made here and not by Attach.
  image = sim::MakeSampleImage(2, 1);
  path = dir.Write("fw.vkr", image);
  SetFileName(path);
  surface.autoDetect = false;
  surface.portText = "COM3";
  Run();
  EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(msg::NoController)});
  EXPECT_EQ(loader->LastOutcome(), Outcome::NoController);
  EXPECT_EQ(surface.status, "");
  EXPECT_EQ(surface.colour, StatusColour::Neutral);
  ExpectCleanedUp();
}

TEST_F(UpdateTest, RefusedFileKeepsControlsDisabledWhileTheBoxIsUp) {
  Attach(Bootloader(2));
  // Changes the code byte and leaves the size right, so the refusal comes from the code check. The
  // file is rewritten under the same name, which the surface already holds.
  image[2] = 3;
  path = dir.Write("fw.vkr", image);
  Run();
  EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(msg::WrongFile)});
  EXPECT_EQ(loader->LastOutcome(), Outcome::WrongFile);
  EXPECT_TRUE(disabledWhileBoxUp);
  EXPECT_TRUE(fileOpenWhileBoxUp);
  ExpectCleanedUp();
}

TEST_F(UpdateTest, FailedTransferWithTextTurnsRedWhileTheBoxIsUp) {
  auto config = Bootloader(2);
  // The bad checksum at block 2 gives the failure a status text, and a failure with a text is what
  // turns the status line red.
  config.faults.push_back(
      {.kind = sim::Fault::Kind::BadChecksum, .step = sim::Step::Block, .block = 2});
  Attach(config);
  Run();
  EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(msg::UpdateFailed)});
  EXPECT_EQ(colourWhileBoxUp, StatusColour::Red);
  EXPECT_EQ(statusWhileBoxUp, msg::ChecksumError);
  EXPECT_EQ(loader->LastOutcome(), Outcome::TransferFailedChecksum);
  EXPECT_EQ(surface.status, "");
  EXPECT_EQ(surface.colour, StatusColour::Neutral);
  ExpectCleanedUp();
}

TEST_F(UpdateTest, FailedTransferWithoutTextStaysNeutral) {
  auto config = Bootloader(2);
  config.faults.push_back({.kind = sim::Fault::Kind::Silent, .step = sim::Step::Program});
  Attach(config);
  Run();
  EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(msg::UpdateFailed)});
  EXPECT_EQ(colourWhileBoxUp, StatusColour::Neutral);
  ExpectCleanedUp();
}

TEST_F(UpdateTest, UnconvertibleCodeLeavesThroughTheTopLevelAfterLevelOne) {
  auto config = Application(2, 2, 0);
  config.appReplyChars = "02002G";
  Attach(config);
  // A marker value: it survives if the command fails before any profile is looked up.
  profile.FirmwareSize = 0x1234;
  try {
    // The error passes through the command to its caller, so the cleanup checked below must have
    // happened on the way out.
    Run();
    FAIL() << "no conversion error";
  } catch (const ConvertError& e) {
    EXPECT_STREQ(e.what(), "'$2G' is not a valid integer value");
  }
  EXPECT_EQ(loader->LastOutcome(), Outcome::ConversionError);
  EXPECT_FALSE(EverDisabled());
  EXPECT_EQ(profile.FirmwareSize, 0x1234);
  ExpectCleanedUp();
}

TEST_F(UpdateTest, NestedCommandsDoNotRunWhileOneRuns) {
  auto& model = Attach(Bootloader(2));
  int nested = 0;
  // The command processes events while it runs, so the clicks below re-enter the loader in
  // mid-command. Run sets just the error box hook and leaves this one in place.
  surface.onEvents = [&] {
    if (nested++ % 50 != 0) return;
    loader->btPGMLoadClick();
    loader->btVersionClick();
  };
  Run();
  EXPECT_EQ(surface.status, msg::UpdateComplete);
  // The connecting text shown once means that one command started; a nested one that got through
  // would show it again.
  EXPECT_EQ(std::count(surface.statusTexts.begin(), surface.statusTexts.end(),
                       std::string(msg::Connecting)),
            1);
  EXPECT_TRUE(model.Image(1) == sim::ExpectedImage(image, 2));
}

TEST_F(UpdateTest, CancelDuringTransferAbortsAndClosesThePort) {
  auto& model = Attach(Bootloader(2));
  // Raises the stop from inside the transfer, once the first MCU has received three blocks.
  surface.onEvents = [&] {
    if (model.BlocksReceived(1) >= 3) surface.cancel = true;
  };
  try {
    Run();
    FAIL() << "not cancelled";
  } catch (const Cancelled& e) {
    EXPECT_TRUE(e.TransferStarted());
  }
  EXPECT_EQ(loader->LastOutcome(), Outcome::Cancelled);
  EXPECT_TRUE(model.Aborted(1));
  ExpectCleanedUp();
}

// Asks for a stop once the transfer (from its start request on) has
// written `bytes`.
struct StopAfterWrite : LoaderObserver {
  // Keeps a reference to the surface's cancel flag, so the surface must outlive the observer.
  StopAfterWrite(std::string b, bool& c) : bytes(std::move(b)), cancel(c) {}
  void OnEvent(const Event& e) override {
    const auto* w = std::get_if<events::BytesWritten>(&e.data);
    if (w == nullptr) return;
    // Stays set from the start request on, so the same bytes written earlier, while the controller
    // is being found, do not cause a stop.
    inTransfer = inTransfer || w->bytes == proto::StartRequest(1);
    programRequested = programRequested || w->bytes == proto::ProgramRequest(1);
    if (inTransfer && w->bytes == bytes) cancel = true;
  }
  std::string bytes;
  bool& cancel;
  bool inTransfer = false;
  bool programRequested = false;
};

// A stop that comes as the sync character goes out keeps the program
// request from going out; one that comes as the program request goes out
// still hears its reply, and the MCU that answered gets the abort request.
TEST_F(UpdateTest, StopAroundTheProgramRequest) {
  for (const bool afterRequest : {false, true}) {
    SCOPED_TRACE(afterRequest ? "as the program request goes out" : "as the sync goes out");
    // The line was given references to the models, so it is reset before they are destroyed.
    sim::ResetLine();
    models.clear();
    // A turnaround of a few milliseconds: the reply is not there at once.
    sim::ModelConfig config = Bootloader(2);
    config.replyDelayUs = 5000;
    auto& model = Attach(config);
    // Still set from the first pass, where it would stop the second command too early.
    surface.cancel = false;
    StopAfterWrite stop(afterRequest ? proto::ProgramRequest(1) : std::string(proto::kSync),
                        surface.cancel);
    loader->SetObserver(&stop);
    try {
      Run();
      // FAIL would return from the test here, leaving the observer set and the second pass not
      // run.
      ADD_FAILURE() << "not cancelled";
    } catch (const Cancelled& e) {
      EXPECT_EQ(e.TransferStarted(), afterRequest);
    }
    // The observer lives for one pass and the loader for the whole test, so it is taken out before
    // it goes out of scope.
    loader->SetObserver(nullptr);
    EXPECT_EQ(stop.programRequested, afterRequest);
    EXPECT_EQ(model.Aborted(1), afterRequest);
    EXPECT_EQ(model.BlocksReceived(1), 0);
    ExpectCleanedUp();
  }
}

}  // namespace
}  // namespace velkor::testing
