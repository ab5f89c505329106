// The taskbar progress of the window, recorded through its seam while the
// window runs Update in this process on the simulated line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "velkor/ControllerModel.hpp"
#include "velkor/SimLine.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/win32/WindowIds.hpp"

#include "MainWindow.hpp"

namespace velkor::win32 {
namespace {

// Runs a real MainWindow in the test process and checks the taskbar calls it makes during Update.
// RunUpdate attaches a controller model, writes the image to a temp file, sends the button's
// command and keeps the prompt text, while RecordingTaskbar appends each call to the fixture's
// log. A message box would block that command, so a thread timer finds it, notes the state logged
// last and dismisses it. The timer callbacks reach the fixture only through globals, which SetUp
// must fill before the timer starts.
struct Shown {
  TaskbarState state;
  int done;
  int total;
};

class RecordingTaskbar final : public TaskbarProgress {
 public:
  explicit RecordingTaskbar(std::vector<Shown>& log) : log_(log) {}
  void Show(TaskbarState state, int done, int total) override {
    log_.push_back({state, done, total});
  }

 private:
  // Held by reference because the window owns the recorder, while the log must still be readable
  // after RunUpdate has destroyed the window.
  std::vector<Shown>& log_;
};

// While a message box of this thread is up: what the taskbar showed then,
// and the box is dismissed.
std::vector<Shown>* g_log = nullptr;
// One entry per dismissed box, so its size also counts the boxes.
std::vector<TaskbarState> g_stateUnderBox;

BOOL CALLBACK DismissBox(HWND h, LPARAM) {
  wchar_t cls[16] = {};
  ::GetClassNameW(h, cls, 16);
  // #32770 is the system's dialog class, which message boxes use. TRUE goes on to the next window.
  if (std::wstring(cls) != L"#32770" || !::IsWindowVisible(h)) return TRUE;
  g_stateUnderBox.push_back(g_log->empty() ? TaskbarState::None : g_log->back().state);
  ::PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  // FALSE ends the enumeration, so a tick handles one box at most. The click is only posted; the
  // box's own loop takes it after this callback returns.
  return FALSE;
}

// Any message loop of this thread dispatches the timer, the modal loop of a message box included.
// That is how it runs while RunUpdate waits in SendMessage.
void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) {
  ::EnumThreadWindows(::GetCurrentThreadId(), &DismissBox, 0);
}

class TaskbarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ResetLine();
    g_log = &log_;
    g_stateUnderBox.clear();
    // Without a window the system chooses the timer id, and KillTimer needs that returned value.
    timer_ = ::SetTimer(nullptr, 0, 20, &OnTimer);
    path_ = std::filesystem::temp_directory_path() / "velkor-taskbar.VKR";
  }
  void TearDown() override {
    TearDownWindow();
    ::KillTimer(nullptr, timer_);
    std::filesystem::remove(path_);
    // Cleared only after the timer is killed, since DismissBox dereferences it unchecked.
    g_log = nullptr;
  }

  // Update through the window, as a click on the button raises it.
  void RunUpdate(sim::ControllerModel& model, const std::vector<std::uint8_t>& file) {
    sim::AttachController(3, model);
    {
      // The inner scope closes the stream, so the whole image is on disk before the window opens
      // it.
      std::ofstream out(path_, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(file.data()),
                static_cast<std::streamsize>(file.size()));
    }
    MainWindow window(::GetModuleHandleW(nullptr), std::make_unique<RecordingTaskbar>(log_));
    window.SetText(Control::ePGMFileName, path_.string());
    HWND button = ::GetDlgItem(window.Handle(), ControlId(Control::btPGMLoad));
    // A WM_COMMAND sent straight to the window would arrive even with the button disabled, so its
    // state is checked first.
    ASSERT_TRUE(::IsWindowEnabled(button));
    ::SendMessageW(window.Handle(), WM_COMMAND,
                   MAKEWPARAM(ControlId(Control::btPGMLoad), BN_CLICKED),
                   reinterpret_cast<LPARAM>(button));
    status_ = window.Text(Control::lbPrompt);
  }

  void TearDownWindow() {
    // The window's end posts the quit of a program; here it would end the
    // next test's message boxes at once.
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
  }

  std::vector<Shown> log_;
  std::string status_;
  UINT_PTR timer_ = 0;
  std::filesystem::path path_;
};

sim::ModelConfig Controller(int code) {
  sim::ModelConfig config;
  config.controllerCode = code;
  return config;
}

TEST_F(TaskbarTest, NormalWhileWritingThenCleared) {
  constexpr int kCode = 0;  // two MCUs
  sim::ControllerModel model(Controller(kCode));
  RunUpdate(model, sim::MakeSampleImage(kCode));
  ASSERT_EQ(status_, msg::UpdateComplete);
  ASSERT_GE(log_.size(), 3u);
  // Rising through both MCUs, ending full, then cleared.
  for (std::size_t i = 0; i + 1 < log_.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(log_[i].state, TaskbarState::Normal);
    // Each MCU counts for 100, so two make 200.
    EXPECT_EQ(log_[i].total, 200);
    if (i > 0) {
      EXPECT_GE(log_[i].done, log_[i - 1].done);
    }
  }
  EXPECT_EQ(log_[log_.size() - 2].done, 200);
  // Below 100, the first report still lies within the first MCU.
  EXPECT_LT(log_.front().done, 100);
  EXPECT_EQ(log_.back().state, TaskbarState::None);
  EXPECT_TRUE(g_stateUnderBox.empty());
}

TEST_F(TaskbarTest, ErrorWhileTheFailureBoxIsUpThenCleared) {
  constexpr int kCode = 2;
  sim::ModelConfig config = Controller(kCode);
  // The fault comes at a block, so the transfer has begun and the bar stops part way.
  config.faults.push_back(
      {.kind = sim::Fault::Kind::BadChecksum, .step = sim::Step::Block, .block = 3});
  sim::ControllerModel model(config);
  RunUpdate(model, sim::MakeSampleImage(kCode));
  ASSERT_EQ(g_stateUnderBox.size(), 1u) << "one failure box";
  EXPECT_EQ(g_stateUnderBox[0], TaskbarState::Error);
  ASSERT_GE(log_.size(), 3u);
  EXPECT_EQ(log_.front().state, TaskbarState::Normal);
  // The last entry is the clearing, so the one before it was on show with the box.
  const Shown& error = log_[log_.size() - 2];
  EXPECT_EQ(error.state, TaskbarState::Error);
  EXPECT_GT(error.done, 0);
  EXPECT_LT(error.done, error.total) << "the bar stays where the transfer stopped";
  EXPECT_EQ(log_.back().state, TaskbarState::None);
}

TEST_F(TaskbarTest, FailureBeforeTheTransferShowsAWholeRedBar) {
  constexpr int kCode = 2;
  sim::ControllerModel model(Controller(kCode));
  std::vector<std::uint8_t> file = sim::MakeSampleImage(kCode);
  // One byte short, the file is refused before any progress is reported: the log holds just the
  // error and the clearing.
  file.pop_back();
  RunUpdate(model, file);
  ASSERT_EQ(g_stateUnderBox.size(), 1u);
  EXPECT_EQ(g_stateUnderBox[0], TaskbarState::Error);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_EQ(log_[0].done, log_[0].total);
  EXPECT_EQ(log_[1].state, TaskbarState::None);
}

}  // namespace
}  // namespace velkor::win32
