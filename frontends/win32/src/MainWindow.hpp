// The window fUpdate: velkor::Form's rules mapped onto native Win32 controls.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "FolderKeysGate.hpp"
#include "velkor/Form.hpp"
#include "velkor/f_Update.hpp"

#include "Dpi.hpp"
#include "Taskbar.hpp"
#include "Win32.hpp"

namespace velkor::win32 {

class MainWindow final : public FormView {
 public:
  // Without a taskbar of its own it shows progress on the shell's.
  explicit MainWindow(HINSTANCE instance, std::unique_ptr<TaskbarProgress> taskbar = nullptr,
                      const DpiCalls& dpiCalls = DpiCalls::OfSystem());
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  HWND Handle() const { return hwnd_; }
  TfUpdate& Loader() { return update_; }
  void Show(int showCommand);

  // FormView
  std::string Text(Control c) const override;
  void SetText(Control c, std::string_view text) override;
  bool Enabled(Control c) const override;
  void SetEnabled(Control c, bool on) override;
  bool Visible(Control c) const override;
  void SetVisible(Control c, bool on) override;
  bool Checked(Control c) const override;
  void SetChecked(Control c, bool on) override;
  Rect Bounds(Control c) const override;
  void SetStatusColour(StatusColour colour) override;
  std::optional<std::string> RunOpenDialog(const std::string& lastName) override;
  void ShowErrorBox(std::string_view text) override;
  void ProcessPendingEvents() override;
  bool HasFocus(Control c) const override;
  bool FocusOnAControl() const override;
  void SetFocus(Control c) override;
  void ShowProgress(int percent, int mcu, int mcuCount) override;
  std::uint32_t IdleLimitMs() const override;

 private:
  static LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  LRESULT HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
  void CreateControls();
  void SetTabOrder();
  // Positions, sizes and fonts for the current dpi.
  void ApplyLayout();
  void CentreOnDesktop();
  HFONT FontFor(int heightPx96);
  void DeleteFonts();
  void OnCommand(int id, int code);
  // Return: the focused button is pressed.
  void PressFocusedButton();
  // The child that has the focus, or gets it back when this window is
  // activated again; nullptr when none.
  HWND FocusedChild() const;
  void ShowTaskbar(TaskbarState state);
  // What is left to do once a command has returned.
  void AfterCommand();
  LRESULT OnCtlColorStatic(HDC dc, HWND control);
  // Runs one event handler under the top-level error handler.
  template <class Handler>
  void Run(Handler&& handler);

  HWND Item(Control c) const { return controls_[static_cast<std::size_t>(c)]; }
  int Scale(int px96) const { return ::MulDiv(px96, static_cast<int>(dpi_), 96); }
  int Unscale(int px) const { return ::MulDiv(px, 96, static_cast<int>(dpi_)); }

  HINSTANCE instance_;
  HWND hwnd_ = nullptr;
  DpiCalls dpiCalls_;
  UINT dpi_ = 96;
  std::array<HWND, kLayout.size()> controls_{};
  // One font per character height of the layout, at the current dpi.
  std::vector<std::pair<int, HFONT>> fonts_;
  HBRUSH redBrush_;
  HBRUSH limeBrush_;
  StatusColour statusColour_ = StatusColour::Neutral;
  HWND savedFocus_ = nullptr;
  bool closePending_ = false;
  // The caption a close shows while the command that runs ends.
  std::string_view closingTitle_ = kClosesAfterUpdateTitle;
  std::unique_ptr<TaskbarProgress> taskbar_;
  TaskbarState taskbarState_ = TaskbarState::None;
  int progressDone_ = 0;
  int progressTotal_ = 1;
  Form form_{*this};
  TfUpdate update_{form_};
  production::FolderKeysGate signatures_;
};

}  // namespace velkor::win32
