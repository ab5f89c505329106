// The window, written once for every windowing front end: its layout as
// data, its small handler rules, and the OperatorSurface built on them.
// A front end supplies a FormView (its widgets) and maps events onto the
// handlers of Form; it decides nothing of its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/OperatorSurface.hpp"

namespace velkor {

inline constexpr std::string_view kApplicationTitle = "Velkor Loader";
// The caption while a close waits for the running command: the status line
// keeps the progress.
inline constexpr std::string_view kClosesAfterUpdateTitle =
    "Velkor Loader - closes when the update has ended";
inline constexpr std::string_view kClosesAfterVersionTitle =
    "Velkor Loader - closes when MC Version has ended";
inline constexpr int kClientWidth = 483;
inline constexpr int kClientHeight = 266;
inline constexpr std::string_view kFontFace = "MS Sans Serif";
inline constexpr int kFontHeightPx = 11;  // 8 pt at 96 dpi
inline constexpr std::string_view kOpenFilter = "Velkor File[*.VKR]|*.VKR";
inline constexpr std::string_view kDefaultExt = "VKR";
inline constexpr int kPortListSize = 128;

enum class ControlKind { Label, Edit, Button, CheckBox, ComboBox };

struct ControlLayout {
  Control id;
  ControlKind kind;
  int left, top;
  int width, height;  // 0 x 0: sized to its text
  std::string_view text;
  int tabOrder;      // -1: not a tab stop
  int fontHeightPx;  // character height in pixels at 96 dpi
  bool enabled;
  bool visible;
  bool checked;
  bool redText;
  bool centred;
};

// In creation order.
// clang-format off
inline constexpr std::array<ControlLayout, 13> kLayout{{
  // id                          kind                  left top   w    h   text                                                        tab font  en    vis    chk   red    centre
  {Control::lbPrompt,            ControlKind::Label,    0,  216, 483, 21, "",                                                          -1, 13, true,  true,  false, false, true},
  {Control::Label1,              ControlKind::Label,   32,   80,   0,  0, "Firmware File:",                                            -1, 11, true,  true,  false, false, false},
  {Control::Label2,              ControlKind::Label,  116,   10,   0,  0, "Velkor Loader",                                             -1, 21, true,  true,  false, false, false},
  {Control::lbCOMPort,           ControlKind::Label,  258,  126,   0,  0, "COM Port",                                                  -1, 11, true,  true,  false, false, false},
  {Control::lbPoorPort,          ControlKind::Label,  104,  150,   0,  0, "Low-throughput COM port was detected, please be patient.",  -1, 11, true,  false, false, true,  false},
  {Control::Label4,              ControlKind::Label,  214,   40,   0,  0, "Ver. 1.70",                                                 -1, 21, true,  true,  false, false, false},
  {Control::ePGMFileName,        ControlKind::Edit,    98,   76, 291, 21, "",                                                           0, 11, true,  true,  false, false, false},
  {Control::btSelectPGMFile,     ControlKind::Button, 394,   74,  69, 25, "&Browse",                                                     1, 11, true,  true,  false, false, false},
  {Control::btPGMLoad,           ControlKind::Button, 152,  182,  75, 25, "&Update",                                                     4, 11, false, true,  false, false, false},
  {Control::btVersion,           ControlKind::Button, 258,  182,  75, 25, "MC &Version",                                                 5, 11, true,  true,  false, false, false},
  {Control::cbAutoSelectCOMPort, ControlKind::CheckBox, 98, 126, 131, 17, "Auto-detect COM Port",                                        2, 11, true,  true,  true,  false, false},
  {Control::cbPort,              ControlKind::ComboBox, 310, 123, 79, 21, "COM1",                                                        3, 11, false, true,  false, false, false},
  {Control::cbHighSpeed,         ControlKind::CheckBox, 160, 243, 173, 17, "High Speed Direct Connection",                               6, 11, true,  false, true,  false, false},
}};
// clang-format on

const ControlLayout& LayoutOf(Control c);
// "COM1" to "COM128", the entries of the port box's list.
std::array<std::string, kPortListSize> PortList();

// The controls that take the focus by Tab, in tab order.
std::vector<Control> TabStops();

struct Rect {
  int left, top, width, height;
  bool Contains(int x, int y) const {
    return x >= left && x < left + width && y >= top && y < top + height;
  }
};

// A label sized to a face wider than the layout's may run under a control to
// its right on the same line: the left edge that ends it `gap` pixels before
// the nearest such control instead, or its own left edge when it fits.
int LabelLeftClearOf(const Rect& label, const std::vector<Rect>& controls, int gap);

// The widgets of a window, as the rules read and write them.
class FormView {
 public:
  virtual ~FormView() = default;
  virtual std::string Text(Control c) const = 0;
  virtual void SetText(Control c, std::string_view text) = 0;
  virtual bool Enabled(Control c) const = 0;
  virtual void SetEnabled(Control c, bool on) = 0;
  virtual bool Visible(Control c) const = 0;
  virtual void SetVisible(Control c, bool on) = 0;
  virtual bool Checked(Control c) const = 0;
  // Must not raise a click event: Form runs the rule itself.
  virtual void SetChecked(Control c, bool on) = 0;
  // Client coordinates at 96 dpi.
  virtual Rect Bounds(Control c) const = 0;
  virtual void SetStatusColour(StatusColour colour) = 0;
  // Modal open dialog preset to `lastName`; the chosen full path, or nothing
  // after a cancel.
  virtual std::optional<std::string> RunOpenDialog(const std::string& lastName) = 0;
  virtual void ShowErrorBox(std::string_view text) = 0;
  virtual void ProcessPendingEvents() = 0;
  // The keyboard focus: on control c; on any control at all; moved to c.
  virtual bool HasFocus(Control c) const = 0;
  virtual bool FocusOnAControl() const = 0;
  virtual void SetFocus(Control c) = 0;
  // The transfer's progress, after every progress text.
  virtual void ShowProgress(int percent, int mcu, int mcuCount) {
    (void)percent;
    (void)mcu;
    (void)mcuCount;
  }
  // The idle between two polls of a reply wait (see OperatorSurface).
  virtual std::uint32_t IdleLimitMs() const { return 1; }
  virtual void IdleUntilInput(THandle port, std::int32_t queued, std::int32_t awaited,
                              std::uint32_t maxMs) {
    os::WaitForInput(port, queued, awaited, maxMs);
  }
};

// The window's handler rules and its OperatorSurface.
class Form : public OperatorSurface {
 public:
  explicit Form(FormView& view) : view_(view) {}

  // Handlers; the front end calls these on the matching events.
  void ePGMFileNameChange();
  void btSelectPGMFileClick();
  void cbAutoSelectCOMPortClick();
  // (x, y) in client coordinates at 96 dpi, anywhere in the client area.
  void FormDblClick(int x, int y);
  // Called once a command has returned: when disabling the focused control
  // dropped the focus, it goes back to that control, or to the first enabled
  // tab stop when that one is off now.
  void RestoreFocus();

  // OperatorSurface
  void SetStatusText(std::string_view text) override;
  std::string StatusText() const override;
  void SetStatusColour(StatusColour colour) override;
  void HidePoorPortWarning() override;
  std::string PortText() const override;
  void SetPortText(std::string_view text) override;
  std::string FileName() const override;
  void DisablePortBox() override;
  bool AutoDetect() const override;
  void SetAutoDetect(bool on) override;
  bool HighSpeedOption() const override;
  void ShowErrorBox(std::string_view text) override;
  void ProcessPendingEvents() override;
  void SetControlEnabled(Control control, bool enabled) override;
  void ReportProgress(int percent, int mcu, int mcuCount) override;
  std::uint32_t IdleLimitMs() const override { return view_.IdleLimitMs(); }
  void IdleUntilInput(THandle port, std::int32_t queued, std::int32_t awaited,
                      std::uint32_t maxMs) override;

 private:
  bool Focusable(Control c) const { return view_.Enabled(c) && view_.Visible(c); }

  FormView& view_;
  std::string lastDialogName_;
  std::optional<Control> focusLost_;
};

}  // namespace velkor
