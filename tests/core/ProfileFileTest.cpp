// Controller codes to device profiles, and the checks on the firmware file.
#include <filesystem>
#include <functional>

#include "Fixture.hpp"
#include "velkor/Errors.hpp"
#include "velkor/FirmwareFile.hpp"

namespace velkor::testing {
namespace {

// One row per controller code. A row whose folded is -1 expects the lookup to fail, and then just
// code and folded are read; its other columns are fillers.
struct ProfileCase {
  int code;
  int folded;  // -1: no profile
  int mcuCount;
  int family;
  std::int32_t firmwareSize, programEnd, programStart, idOffset;
  bool autoBaudOnEquals;
  // File codes have a folding of their own, so a code can fit as a controller and not as a file:
  // controller 3 folds to 2, yet a file marked 3 is refused for it.
  std::vector<int> fileCodesAccepted;  // a sample; fileCodesRefused below
  std::vector<int> fileCodesRefused;
};

// clang-format off
const ProfileCase kProfileCases[] = {
  // code folded mcu fam  size     end      start   id      =?     accepted         refused
  {0,    0,   2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {0},             {1, 2}},
  {1,    1,   2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {1},             {0}},
  {2,    2,   1, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {2},             {3, 26}},
  {3,    2,   1, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {2},             {3, 26}},
  {26,   2,   1, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {2},             {3, 26}},
  {4,    4,   2, 2, 0x8000,  0x8000,  0x600,  0xE,    true,  {4, 164},        {5}},
  {164,  4,   2, 2, 0x8000,  0x8000,  0x600,  0xE,    true,  {4, 164},        {165}},
  {5,    5,   2, 2, 0x8000,  0x8000,  0x600,  0xE,    true,  {5, 182},        {4}},
  {182,  5,   2, 2, 0x8000,  0x8000,  0x600,  0xE,    true,  {5, 182},        {181}},
  {6,    6,   1, 5, 0x10000, 0x10000, 0x1400, 0xFFE0, false, {6},             {7}},
  {7,    7,   1, 5, 0x10000, 0x10000, 0x1400, 0xFFE0, false, {7},             {6}},
  {8,    8,   1, 5, 0x10000, 0x10000, 0x2400, 0xFFE0, false, {8},             {6}},
  {9,    9,   1, 7, 0x8000,  0x8000,  0xC00,  0xBFC,  false, {9},             {11}},
  {10,  10,   1, 5, 0x10000, 0x10000, 0x1400, 0xFFE0, false, {10},            {6}},
  {11,  11,   1, 8, 0x4000,  0x4000,  0xC00,  0xBFC,  false, {11},            {9}},
  {12, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {25, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {27, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {31, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {32,  32,   1, 6, 0x10000, 0x10000, 0xC00,  0xBFC,  false, {32},            {33, 40}},
  {40,  32,   1, 6, 0x10000, 0x10000, 0xC00,  0xBFC,  false, {32},            {40, 47}},
  {47,  32,   1, 6, 0x10000, 0x10000, 0xC00,  0xBFC,  false, {32},            {47}},
  {48, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {127, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {128, 128,  2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {128, 131, 135}, {136, 144}},
  {129, 128,  2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {128, 135},      {127}},
  {135, 128,  2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {130},           {136}},
  {136, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {143, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {144, 144,  2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {144, 151},      {152}},
  {151, 144,  2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {147},           {143}},
  {152, 152,  2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {152, 159},      {151}},
  {159, 152,  2, 1, 0x5000,  0x4000,  0x200,  0x2,    false, {155},           {160}},
  {160, 160,  2, 2, 0x8000,  0x8000,  0x600,  0xE,    true,  {160},           {161}},
  {161, 161,  1, 3, 0x8000,  0x8000,  0x600,  0xE,    true,  {161, 162, 163}, {160, 164}},
  {163, 161,  1, 3, 0x8000,  0x8000,  0x600,  0xE,    true,  {161, 163},      {164}},
  {165, 165,  1, 6, 0x10000, 0x10000, 0xC00,  0xBFC,  false, {165},           {166}},
  {170, 165,  1, 6, 0x10000, 0x10000, 0xC00,  0xBFC,  false, {165},           {170, 180}},
  {180, 165,  1, 6, 0x10000, 0x10000, 0xC00,  0xBFC,  false, {165},           {180}},
  {181, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {183, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
  {255, -1, 0, 0, 0, 0, 0, 0, false, {}, {}},
};
// clang-format on

class ProfileTest : public LoaderTest, public ::testing::WithParamInterface<ProfileCase> {};

// Takes one row through both steps, folding and then lookup. Code 129, for example, folds to 128,
// so the values of row 128 are expected and a file marked 135 is accepted.
TEST_P(ProfileTest, CodeFoldsSelectsItsRowAndAcceptsItsFiles) {
  const ProfileCase& c = GetParam();
  const int folded = TfUpdate::NormalizeControllerCode(c.code);
  // A previous lookup's values, which a failed lookup must leave alone.
  ASSERT_TRUE(loader->SelectDeviceProfile(9));
  // Code 9 has family 7, and no row with a profile expects family 0. Zeroing it therefore shows
  // whether the next lookup wrote the field: a failed one must leave the 0, a successful one must
  // replace it.
  profile.Family = 0;
  profile.AutoBaudOnEquals = false;
  const TDeviceProfile before = profile;

  if (c.folded < 0) {
    EXPECT_FALSE(loader->SelectDeviceProfile(folded)) << "folded " << folded;
    // The count is the exception to leaving things alone: the lookup of code 9 set it to 1, and
    // the failed lookup has to bring it down to 0.
    EXPECT_EQ(loader->MCUCount, 0);
    EXPECT_EQ(profile.FirmwareSize, before.FirmwareSize);
    EXPECT_EQ(profile.ProgramStart, before.ProgramStart);
    EXPECT_EQ(profile.ProgramEnd, before.ProgramEnd);
    EXPECT_EQ(profile.IdOffset, before.IdOffset);
    EXPECT_EQ(profile.Family, 0);
    // The remaining columns hold zeros for such a row, so the comparisons below would fail.
    return;
  }
  EXPECT_EQ(folded, c.folded);
  ASSERT_TRUE(loader->SelectDeviceProfile(folded));
  EXPECT_EQ(loader->MCUCount, c.mcuCount);
  EXPECT_EQ(profile.Family, c.family);
  EXPECT_EQ(profile.FirmwareSize, c.firmwareSize);
  EXPECT_EQ(profile.ProgramEnd, c.programEnd);
  EXPECT_EQ(profile.ProgramStart, c.programStart);
  EXPECT_EQ(profile.IdOffset, c.idOffset);
  EXPECT_EQ(profile.AutoBaudOnEquals, c.autoBaudOnEquals);
  // A file fits when its own folded code equals the controller's folded code, so both sample lists
  // are compared with folded and not with the code the controller reported.
  for (int b : c.fileCodesAccepted) EXPECT_EQ(TfUpdate::NormalizeFileCode(b), folded) << b;
  for (int b : c.fileCodesRefused) EXPECT_NE(TfUpdate::NormalizeFileCode(b), folded) << b;
}

// No name function is given, so the cases are numbered by their row in the table, and inserting a
// row renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Codes, ProfileTest, ::testing::ValuesIn(kProfileCases));

// Folding twice must give the same as folding once, for example 129 to 128 and 128 to 128. A row
// that led on to another row would break callers that fold a code already folded. All 256 values
// of a byte are tried.
TEST(ProfileTable, EveryCodeFoldsToARowOrToItself) {
  for (int code = 0; code < 256; ++code) {
    const int folded = TfUpdate::NormalizeControllerCode(code);
    EXPECT_EQ(TfUpdate::NormalizeControllerCode(folded), folded) << code;
  }
}

// The firmware file, through the Update command against a bootloader of
// code 2 (one MCU, 0x5000 bytes, code byte at 0x2).
class FirmwareFileTest : public LoaderTest {
 protected:
  // The base class resets the simulated line and creates the loader, so it has to run before the
  // controller is attached to COM 1.
  void SetUp() override {
    LoaderTest::SetUp();
    Controller(1, Bootloader(2));
  }
  // Builds a file of 0xFF bytes with the code at offset 2 and a ramp from 0x200, where the program
  // of code 2 starts: byte 0x200 holds 0x00 and byte 0x2FF holds 0xFF. The size checks let tests
  // ask for images shorter than these places.
  std::vector<std::uint8_t> Image(std::size_t size, std::uint8_t code) const {
    std::vector<std::uint8_t> image(size, 0xFF);
    for (std::size_t i = 0x200; i < 0x300 && i < size; ++i) image[i] = static_cast<std::uint8_t>(i);
    if (size > 2) image[2] = code;
    return image;
  }
  void Update(const std::string& path) {
    surface.fileName = path;
    loader->btPGMLoadClick();
  }
  // Expects exactly one error box, so a test that refuses several files must start with a fresh
  // surface each time. It checks that no port handle stays open, not that no port was tried; tests
  // that need the latter look at OpenAttempts themselves.
  void ExpectRefused(std::string_view text) {
    EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(text)});
    EXPECT_EQ(surface.status, "");
    EXPECT_EQ(surface.colour, StatusColour::Neutral);
    EXPECT_EQ(sim::OpenHandles(), 0);
    EXPECT_TRUE(surface.Enabled(Control::btVersion));
    EXPECT_TRUE(surface.Enabled(Control::ePGMFileName));
    EXPECT_EQ(models.front().BlocksReceived(1), 0);
  }
  TempDir dir;
};

TEST_F(FirmwareFileTest, WrongSizesAreRefusedBeforeReading) {
  // Code 2 needs exactly 0x5000 bytes: one byte short, one byte over, and the size that belongs to
  // other profiles such as code 4.
  for (std::size_t size : {0x4FFFu, 0x5001u, 0x8000u}) {
    // Assigned in place, because the loader keeps working on this same object. It drops the boxes
    // of the previous round.
    surface = RecordingSurface();
    // A marker that a read would destroy, since the first byte of the image is 0xFF.
    loader->DataBuffer[0] = 0xA5;
    Update(dir.Write("f.bin", Image(size, 2)));
    ExpectRefused(msg::NotValidFile);
    EXPECT_EQ(loader->DataBuffer[0], 0xA5) << "read although the size is wrong";
  }
}

TEST_F(FirmwareFileTest, HugeFileIsRefusedByItsSize) {
  const std::string path = dir.Path("huge.vkr");
  { std::ofstream(path, std::ios::binary).put('x'); }
  // Extends the one-byte file to 5 GiB without writing that much data. The size does not fit in 32
  // bits, so it must be held and compared in a wider type.
  std::filesystem::resize_file(path, std::uintmax_t{5} << 30);
  loader->DataBuffer[0] = 0xA5;
  Update(path);
  ExpectRefused(msg::NotValidFile);
  EXPECT_EQ(loader->DataBuffer[0], 0xA5);
}

TEST_F(FirmwareFileTest, WrongCodeByteIsRefusedAfterTheRead) {
  // The size is right, so the code byte decides. 3 and 26 are the telling values: as controller
  // codes they fold to 2, as file codes they do not.
  for (std::uint8_t code : {3, 26, 0}) {
    surface = RecordingSurface();
    Update(dir.Write("f.vkr", Image(0x5000, code)));
    ExpectRefused(msg::WrongFile);
  }
}

TEST_F(FirmwareFileTest, FilesThatCannotBeOpenedReadAndWriteTouchNoPort) {
  const std::string readOnly = dir.Write("ro.vkr", Image(0x5000, 2));
  // Replaces the mode with read bits alone. The file is refused even when the test runs as root,
  // because the rule goes by the permission bits of the caller's class.
  std::filesystem::permissions(
      readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::group_read);
  std::filesystem::create_directory(dir.Path("folder.vkr"));
  for (const std::string& path :
       {dir.Path("missing.vkr"), readOnly, dir.Path("folder.vkr"), std::string("")}) {
    surface = RecordingSurface();
    surface.fileName = path;
    loader->btPGMLoadClick();
    EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{std::string(msg::FileOpenError)})
        << path;
    EXPECT_EQ(loader->LastOutcome(), Outcome::FileOpenError) << path;
    EXPECT_TRUE(sim::OpenAttempts().empty()) << path;
    EXPECT_TRUE(surface.Enabled(Control::btVersion));
  }
}

// A gate that sees the file as it was read, and may change the file on
// disk meanwhile, as someone tampering after the check would.
class RecordingGate : public ImageGate {
 public:
  // The span does not own its bytes, so they are copied. The hook runs after the copy and before
  // the verdict is returned, which places a change on disk between the check and the sending.
  bool Admit(const std::string& path, std::span<const std::uint8_t> file) override {
    paths.push_back(path);
    seen.assign(file.begin(), file.end());
    OpenedPortsAtAdmit = sim::OpenAttempts().size();
    if (afterwards) afterwards();
    return admit;
  }
  bool admit = true;
  std::function<void()> afterwards;
  std::vector<std::string> paths;
  std::vector<std::uint8_t> seen;
  // Taken at the moment of the call, so ports opened later in the same command do not count.
  std::size_t OpenedPortsAtAdmit = 0;
};

// With a gate the file is read whole once, before any port: what the gate
// admitted is what the controller gets, whatever the file holds later.
TEST_F(FirmwareFileTest, GateSeesTheBytesThatAreSentBeforeAnyPort) {
  RecordingGate gate;
  loader->SetImageGate(&gate);
  const auto image = Image(0x5000, 2);
  const std::string path = dir.Write("fw.vkr", image);
  // The replacement has the right size but code byte 3. A second read from disk would thus end in
  // a refusal or in a different image, not in the completed update expected below.
  gate.afterwards = [&] { dir.Write("fw.vkr", Image(0x5000, 3)); };
  Update(path);
  EXPECT_EQ(gate.paths, std::vector<std::string>{path});
  EXPECT_EQ(gate.seen, image);
  EXPECT_EQ(gate.OpenedPortsAtAdmit, 0u);
  EXPECT_EQ(surface.status, msg::UpdateComplete);
  EXPECT_EQ(models.front().Image(1), sim::ExpectedImage(image, 2));
}

// A refusal of the gate, and a file larger than any image (which the gate
// never sees), touch no port.
TEST_F(FirmwareFileTest, GateRefusalsTouchNoPort) {
  RecordingGate gate;
  gate.admit = false;
  loader->SetImageGate(&gate);
  Update(dir.Write("fw.vkr", Image(0x5000, 2)));
  EXPECT_EQ(loader->LastOutcome(), Outcome::NotSigned);
  ExpectRefused(msg::NotSigned);
  // Forgets the path of the first update, so that the check for an empty list below speaks of the
  // second alone.
  gate.paths.clear();
  surface = RecordingSurface();
  Update(dir.Write("big.vkr", Image(proto::kLargestFirmwareSize + 1, 2)));
  ExpectRefused(msg::NotValidFile);
  EXPECT_TRUE(gate.paths.empty());
  EXPECT_TRUE(sim::OpenAttempts().empty());
}

TEST_F(FirmwareFileTest, AcceptedFileIsLoadedWholeAndNeverWritten) {
  const auto image = Image(0x5000, 2);
  const std::string path = dir.Write("any.name", image);
  const auto mtime = std::filesystem::last_write_time(path);
  Update(path);
  EXPECT_TRUE(surface.errorBoxes.empty());
  EXPECT_EQ(surface.status, msg::UpdateComplete);
  EXPECT_EQ(ReadFileBytes(path), image);
  EXPECT_EQ(std::filesystem::last_write_time(path), mtime);
  // Compares the bytes below 0x200 and from 0x4000 on. The program range of code 2, 0x200 to
  // 0x3FFF, is left out here.
  EXPECT_TRUE(std::equal(image.begin(), image.begin() + 0x200, loader->DataBuffer.begin()));
  EXPECT_TRUE(std::equal(image.begin() + 0x4000, image.end(), loader->DataBuffer.begin() + 0x4000));
}

TEST(FirmwareFileClass, ShortReadRaisesAndCloseIsIdempotent) {
  TempDir dir;
  const std::string path = dir.Write("s.vkr", std::vector<std::uint8_t>(10, 1));
  TFirmwareFile file;
  ASSERT_TRUE(file.Open(path));
  EXPECT_EQ(file.Size(), 10);
  // Has room for all 20 bytes asked for, so that the 10-byte file is what falls short and not the
  // buffer.
  std::vector<std::uint8_t> buffer(20);
  EXPECT_THROW(file.ReadAll(buffer.data(), 20), ReadBeyondEndError);
  file.Close();
  file.Close();
  EXPECT_FALSE(file.IsOpen());
}

}  // namespace
}  // namespace velkor::testing
