// Update and MC Version through the real window against velkor-sim, which
// with-sim.sh links as COM<VELKOR_TEST_COM>; VELKOR_SIM_IMAGE names the file
// where it keeps what the transfer left.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "velkor/ControllerModel.hpp"
#include "velkor/Form.hpp"
#include "velkor/f_Update.hpp"

#include "Driver.hpp"

namespace velkor::testing {
namespace {

std::wstring W(std::string_view s) { return std::wstring(s.begin(), s.end()); }

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::vector<std::uint8_t> ReadAll(const std::wstring& path) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int SimCode() { return std::atoi(Env("VELKOR_SIM_CODE").c_str()); }

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(std::atoi(Env("VELKOR_TEST_COM").c_str()), 0) << "run through with-sim.sh";
    port_ = L"COM" + W(Env("VELKOR_TEST_COM"));
  }

  HWND Item(Control c) const { return loader_.Item(c); }
  std::wstring Status() const { return Text(Item(Control::lbPrompt)); }

  // A sample firmware file for the simulated controller, in the Windows
  // temp folder.
  std::wstring WriteSample(const std::vector<std::uint8_t>& bytes) {
    wchar_t dir[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, dir);
    sample_ = std::wstring(dir) + L"velkor-sim-" + port_ + L".VKR";
    std::ofstream out(std::filesystem::path(sample_), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return sample_;
  }

  void TearDown() override {
    if (!sample_.empty()) ::DeleteFileW(sample_.c_str());
  }

  // The simulator's image once it equals `expected` (it may still be
  // writing it).
  bool ImageBecomes(const std::vector<std::uint8_t>& expected) {
    const std::wstring path = DosPath(Env("VELKOR_SIM_IMAGE"));
    return WaitFor([&] { return ReadAll(path) == expected; }, 10000);
  }

  // Waits for the transfer: progress on the status line while the buttons
  // are off. The buttons are read first: they come back on only after the
  // last progress text has gone.
  bool InTransfer() const {
    return WaitFor(
        [&] {
          const bool off = !::IsWindowEnabled(Item(Control::btVersion));
          return off && Status().find(L"% of MCU") != std::wstring::npos;
        },
        60000);
  }

  COLORREF StatusPixel() const {
    // Left end of the centred status line: background, never text.
    RECT r{};
    ::GetWindowRect(Item(Control::lbPrompt), &r);
    HDC screen = ::GetDC(nullptr);
    const COLORREF c = ::GetPixel(screen, r.left + 2, r.top + 2);
    ::ReleaseDC(nullptr, screen);
    return c;
  }

  std::wstring port_;
  std::wstring sample_;
  Loader loader_;
};

TEST_F(SimTest, AutoDetectedUpdateProgramsTheController) {
  ASSERT_EQ(port_, L"COM1") << "the scan must meet the simulator first";
  const int code = SimCode();
  const std::vector<std::uint8_t> file = sim::MakeSampleImage(code);
  ASSERT_FALSE(file.empty());
  loader_.SetText(Control::ePGMFileName, WriteSample(file));
  loader_.PostClick(Control::btPGMLoad);

  EXPECT_TRUE(InTransfer()) << "buttons off while the status line shows progress";
  ASSERT_TRUE(WaitFor([&] { return Status() == W(msg::UpdateComplete); }, 180000))
      << Status().size();
  EXPECT_EQ(loader_.Dialog(nullptr), nullptr);
  // The label repaints a moment after its text has changed.
  EXPECT_TRUE(WaitFor([&] { return StatusPixel() == RGB(0, 255, 0); }))
      << "status line background 0x" << std::hex << StatusPixel();
  // The buttons and the file name box come back on in the command's cleanup,
  // after its last text.
  const Control enabledAgain[] = {Control::btPGMLoad, Control::btVersion, Control::btSelectPGMFile,
                                  Control::ePGMFileName};
  EXPECT_TRUE(WaitFor([&] {
    for (Control c : enabledAgain) {
      if (!::IsWindowEnabled(Item(c))) return false;
    }
    return true;
  })) << "the buttons and the file name box are enabled again";
  // Discovery's marks, also after the cleanup: the port found, auto-detect off, the port box off.
  EXPECT_EQ(Text(Item(Control::cbPort)), L"COM1");
  EXPECT_FALSE(loader_.Checked(Control::cbAutoSelectCOMPort));
  EXPECT_FALSE(::IsWindowEnabled(Item(Control::cbPort)));
  EXPECT_TRUE(ImageBecomes(sim::ExpectedImage(file, code)));

  // The keyboard goes on where the mouse left it: Space on Update again,
  // now with a file one byte short, which fails after the buttons went off.
  HWND update = Item(Control::btPGMLoad);
  EXPECT_TRUE(WaitFor([&] { return loader_.Focus() == update; }))
      << "focus on " << ::GetDlgCtrlID(loader_.Focus());
  std::vector<std::uint8_t> shortFile = file;
  shortFile.pop_back();
  WriteSample(shortFile);
  ASSERT_TRUE(loader_.PressKey(VK_SPACE));
  HWND box = loader_.WaitDialog(L"Error", 60000);
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Loader::MessageText(box), W(msg::NotValidFile));
  ASSERT_TRUE(Loader::Dismiss(box, IDOK));
  EXPECT_TRUE(WaitFor([&] { return loader_.Focus() == update; }))
      << "focus on " << ::GetDlgCtrlID(loader_.Focus());
  // Tab to MC Version, Space runs it.
  ASSERT_TRUE(loader_.PressKey(VK_TAB));
  EXPECT_TRUE(WaitFor([&] { return loader_.Focus() == Item(Control::btVersion); }));
  ASSERT_TRUE(loader_.PressKey(VK_SPACE));
  EXPECT_TRUE(WaitFor([&] { return Status() == W(msg::BootloaderVersion); }, 60000));
}

TEST_F(SimTest, ClosingDuringAnUpdateLetsItFinish) {
  const int code = SimCode();
  const std::vector<std::uint8_t> file = sim::MakeSampleImage(code, 7);
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.SetText(Control::cbPort, port_);
  loader_.SetText(Control::ePGMFileName, WriteSample(file));
  loader_.PostClick(Control::btPGMLoad);
  ASSERT_TRUE(InTransfer());

  ::PostMessageW(loader_.Window(), WM_CLOSE, 0, 0);
  // In sight with live progress until the transfer has ended; nothing asked.
  std::vector<std::wstring> seen;
  bool alwaysShown = true;
  while (!loader_.WaitExit(10)) {
    if (!::IsWindow(loader_.Window())) continue;
    alwaysShown = alwaysShown && ::IsWindowVisible(loader_.Window());
    // Empty once the window is on its way out.
    const std::wstring status = Status();
    if (!status.empty() && (seen.empty() || seen.back() != status)) seen.push_back(status);
    ASSERT_EQ(loader_.Dialog(nullptr), nullptr);
  }
  EXPECT_TRUE(alwaysShown);
  EXPECT_GT(seen.size(), 2u) << "no live progress after the close";
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(seen.back() == W(msg::UpdateComplete) || seen.back().starts_with(L"100%"))
      << "the window went before the last block: "
      << std::string(seen.back().begin(), seen.back().end());
  EXPECT_TRUE(ImageBecomes(sim::ExpectedImage(file, code)));
}

TEST_F(SimTest, VersionOfTheApplicationOnTheNamedPort) {
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.SetText(Control::cbPort, port_);
  loader_.PostClick(Control::btVersion);
  EXPECT_TRUE(WaitFor([&] { return Status() == W(Env("VELKOR_SIM_VERSION")); }, 60000))
      << "status has " << Status().size() << " characters";
  EXPECT_EQ(loader_.Dialog(nullptr), nullptr);
  EXPECT_TRUE(WaitFor([&] { return ::IsWindowEnabled(Item(Control::btVersion)) != FALSE; }));
  EXPECT_EQ(Text(Item(Control::cbPort)), port_);
}

TEST_F(SimTest, ErrorInAHandlerReachesTheTopLevelBox) {
  // The simulator's version reply holds a digit that is not hexadecimal.
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.SetText(Control::cbPort, port_);
  loader_.PostClick(Control::btVersion);
  HWND box = loader_.WaitDialog(W(kApplicationTitle).c_str(), 60000);
  ASSERT_NE(box, nullptr);
  EXPECT_NE(Loader::MessageText(box).find(L"is not a valid integer value"), std::wstring::npos);
  // The handler's cleanup ran before the box came up.
  EXPECT_TRUE(::IsWindowEnabled(Item(Control::btVersion)));
  EXPECT_TRUE(Loader::Dismiss(box, IDOK));
  EXPECT_TRUE(::IsWindow(loader_.Window())) << "the program goes on";
}

// Signed firmware, VELKOR_TRUSTED_KEYS naming the folder of a trusted key:
// a file without a signature is refused in a box that says why before any
// byte reaches the controller; the signed one goes through.
TEST_F(SimTest, SignedFirmwareIsCheckedBeforeAnyByte) {
  const std::string dir = Env("VELKOR_SIGNED_DIR");
  ASSERT_FALSE(dir.empty()) << "run with make-signed.sh's files";
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.SetText(Control::cbPort, port_);
  const std::wstring refused = DosPath(dir + "/unsigned.vkr");
  loader_.SetText(Control::ePGMFileName, refused);
  loader_.PostClick(Control::btPGMLoad);
  HWND box = loader_.WaitDialog(L"Error", 60000);
  ASSERT_NE(box, nullptr);
  const std::wstring text = Loader::MessageText(box);
  EXPECT_TRUE(text.starts_with(W(msg::NotSigned))) << std::string(text.begin(), text.end());
  EXPECT_NE(text.find(L".minisig: no such file"), std::wstring::npos)
      << std::string(text.begin(), text.end());
  EXPECT_TRUE(ReadAll(DosPath(dir + "/received.bin")).empty()) << "bytes reached the controller";
  EXPECT_TRUE(Loader::Dismiss(box, IDOK));
  EXPECT_TRUE(WaitFor([&] { return ::IsWindowEnabled(Item(Control::btPGMLoad)); }));

  loader_.SetText(Control::ePGMFileName, DosPath(dir + "/signed.vkr"));
  loader_.PostClick(Control::btPGMLoad);
  ASSERT_TRUE(WaitFor([&] { return Status() == W(msg::UpdateComplete); }, 180000));
  EXPECT_TRUE(ImageBecomes(sim::ExpectedImage(ReadAll(DosPath(dir + "/signed.vkr")), SimCode())));
}

// An update at 9600 baud against a controller whose bytes take their wire
// time (wire-update.sh names the file and judges what the controller got).
TEST_F(SimTest, WirePacedUpdateOnTheNamedPort) {
  const std::string file = Env("VELKOR_WIRE_FILE");
  ASSERT_FALSE(file.empty()) << "run through wire-update.sh";
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.SetText(Control::cbPort, port_);
  loader_.SetText(Control::ePGMFileName, DosPath(file));
  loader_.PostClick(Control::btPGMLoad);
  EXPECT_TRUE(InTransfer());
  ASSERT_TRUE(WaitFor(
      [&] { return Status() == W(msg::UpdateComplete) || loader_.Dialog(nullptr) != nullptr; },
      400000));
  HWND box = loader_.Dialog(nullptr);
  const std::wstring text = box != nullptr ? Loader::MessageText(box) : std::wstring();
  ASSERT_EQ(box, nullptr) << std::string(text.begin(), text.end());
}

}  // namespace
}  // namespace velkor::testing
