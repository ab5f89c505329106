/*
 * Puts the form's rules and the loader's commands on one native window and its child controls.
 * Win32 messages reach the instance through a static window procedure and go to the form or the
 * loader, which work back on the controls through the FormView overrides. Sizes and positions are
 * kept in 96 dpi pixels, scaled on the way to Win32 and unscaled on the way back. A command runs
 * on the window's own thread and pumps messages while it waits, so handlers can nest: closing, the
 * taskbar and the focus are therefore settled only once no command is running.
 */
#include "MainWindow.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Utf16.hpp"
#include "velkor/win32/WindowIds.hpp"

#include <commdlg.h>
#include <windowsx.h>

namespace velkor::win32 {

namespace {

// No sizing border and no maximize box: the layout is fixed. WS_VISIBLE is left out too, so the
// window stays hidden until Show. CentreOnDesktop computes the frame from this same style.
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD kWindowExStyle = 0;
// The combo box's height as created includes its drop-down list.
constexpr int kDropDownHeight = 200;
constexpr COLORREF kRed = RGB(255, 0, 0);
constexpr COLORREF kLime = RGB(0, 255, 0);
// Between a label moved clear of its neighbour and that neighbour.
constexpr int kLabelGap = 4;
// Reply waits: the longest idle between two polls. Input on the port and
// window messages end an idle at once.
constexpr std::uint32_t kMaxIdleMs = 50;

struct ControlClass {
  const wchar_t* className;
  DWORD style;
  DWORD exStyle;
};

// Gives the window class and styles for a kind of control. What depends on the single control,
// such as visible, enabled and tab stop, is added in CreateControls.
ControlClass ClassOf(const ControlLayout& c) {
  switch (c.kind) {
    case ControlKind::Label:
      // Without SS_NOTIFY a static is transparent to the mouse: the window
      // itself gets double-clicks on labels.
      return {L"STATIC", static_cast<DWORD>(SS_NOPREFIX | (c.centred ? SS_CENTER : SS_LEFT)), 0};
    case ControlKind::Edit:
      return {L"EDIT", ES_LEFT | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE};
    case ControlKind::Button:
      return {L"BUTTON", BS_PUSHBUTTON, 0};
    case ControlKind::CheckBox:
      return {L"BUTTON", BS_AUTOCHECKBOX, 0};
    case ControlKind::ComboBox:
      return {L"COMBOBOX", CBS_DROPDOWN | CBS_AUTOHSCROLL | WS_VSCROLL, 0};
  }
  return {L"STATIC", 0, 0};
}

const wchar_t* FaceFor(UINT dpi) {
  // The bitmap face has no sizes above 96 dpi; its scalable twin keeps the
  // text sharp there. GDI substitutes either where it is missing.
  return dpi == 96 ? L"MS Sans Serif" : L"Microsoft Sans Serif";
}

// The buffer has one place more than the length, for the closing NUL. It is then cut to the count
// really copied, so a failed or empty read gives an empty string.
std::wstring WindowText(HWND h) {
  const int n = ::GetWindowTextLengthW(h);
  std::wstring text(static_cast<std::size_t>(n) + 1, L'\0');
  const int got = ::GetWindowTextW(h, text.data(), n + 1);
  text.resize(static_cast<std::size_t>(std::max(got, 0)));
  return text;
}

// "Display|pattern|..." to the NUL-separated, double-NUL-ended Win32 form.
std::wstring Win32Filter(std::string_view filter) {
  // "A|*.x" becomes "A", NUL, "*.x", NUL. The string's own terminator, reached through c_str(), is
  // the second NUL that ends the list.
  std::wstring out = Widen(filter);
  std::replace(out.begin(), out.end(), L'|', L'\0');
  out.push_back(L'\0');
  return out;
}

}  // namespace

MainWindow::MainWindow(HINSTANCE instance, std::unique_ptr<TaskbarProgress> taskbar,
                       const DpiCalls& dpiCalls)
    : instance_(instance),
      dpiCalls_(dpiCalls),
      redBrush_(::CreateSolidBrush(kRed)),
      limeBrush_(::CreateSolidBrush(kLime)),
      taskbar_(std::move(taskbar)) {
  // Done in the body because signatures_ is declared after update_ and is constructed later than
  // it.
  update_.SetImageGate(&signatures_);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  // Without CS_DBLCLKS Windows sends no WM_LBUTTONDBLCLK, and the form's double-click would not be
  // seen.
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = &MainWindow::WindowProc;
  wc.hInstance = instance;
  wc.hIcon = static_cast<HICON>(
      ::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, 0, 0, LR_DEFAULTSIZE | LR_SHARED));
  wc.hIconSm = static_cast<HICON>(::LoadImageW(instance, MAKEINTRESOURCEW(1), IMAGE_ICON,
                                               ::GetSystemMetrics(SM_CXSMICON),
                                               ::GetSystemMetrics(SM_CYSMICON), LR_SHARED));
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  // A class brush may be a system colour index plus one. Such a brush is not an object of this
  // program and is not deleted.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = kWindowClass;
  ::RegisterClassExW(&wc);

  ::CreateWindowExW(kWindowExStyle, kWindowClass, Widen(kApplicationTitle).c_str(), kWindowStyle,
                    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr,
                    instance, this);
  // WindowProc sets hwnd_ during CreateWindowExW, and clears it again if the creation fails after
  // that. A constructor that throws gets no destructor call, so what was made so far is released
  // here.
  if (hwnd_ == nullptr) {
    ::DeleteObject(redBrush_);
    ::DeleteObject(limeBrush_);
    ::UnregisterClassW(kWindowClass, instance_);
    throw std::runtime_error("The main window could not be created.");
  }
  // The shell's taskbar button belongs to a window, so this default can only be made once hwnd_
  // exists.
  if (taskbar_ == nullptr) taskbar_ = SystemTaskbar(hwnd_);
  // The dpi comes first because Scale and FontFor use it. The controls are then created without a
  // size, and ApplyLayout gives them their fonts and places.
  dpi_ = WindowDpi(hwnd_, dpiCalls_);
  CreateControls();
  ApplyLayout();
  SetTabOrder();
  CentreOnDesktop();
}

MainWindow::~MainWindow() {
  // The window goes first: its controls still use the fonts and brushes, and a class cannot be
  // unregistered while a window of it exists. hwnd_ is already null here if the window was closed
  // before.
  if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  DeleteFonts();
  ::DeleteObject(redBrush_);
  ::DeleteObject(limeBrush_);
  ::UnregisterClassW(kWindowClass, instance_);
}

void MainWindow::Show(int showCommand) {
  ::ShowWindow(hwnd_, showCommand);
  ::UpdateWindow(hwnd_);
  ::SetFocus(Item(Control::ePGMFileName));
}

void MainWindow::CreateControls() {
  for (const ControlLayout& c : kLayout) {
    const ControlClass cls = ClassOf(c);
    DWORD style = WS_CHILD | cls.style;
    if (c.visible) style |= WS_VISIBLE;
    if (!c.enabled) style |= WS_DISABLED;
    // WS_TABSTOP only makes the control a stop for the Tab key; the order of the stops comes from
    // SetTabOrder.
    if (c.tabOrder >= 0) style |= WS_TABSTOP;
    const int id = ControlId(c.id);
    HWND h = ::CreateWindowExW(cls.exStyle, cls.className, Widen(c.text).c_str(), style, 0, 0, 0, 0,
                               hwnd_, reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_,
                               nullptr);
    // Item() looks the handle up by the enumerator's value, so the array does not depend on the
    // order of kLayout.
    controls_[static_cast<std::size_t>(c.id)] = h;
    if (c.kind == ControlKind::CheckBox && c.checked) {
      ::SendMessageW(h, BM_SETCHECK, BST_CHECKED, 0);
    }
  }
  HWND port = Item(Control::cbPort);
  for (const std::string& name : PortList()) {
    ::SendMessageW(port, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(Widen(name).c_str()));
  }
  ::SetWindowTextW(port, Widen(LayoutOf(Control::cbPort).text).c_str());
}

void MainWindow::SetTabOrder() {
  // Dialog navigation follows the z-order: tab stops first, by their order.
  std::vector<const ControlLayout*> order;
  for (const ControlLayout& c : kLayout) order.push_back(&c);
  // Controls without a tab order get the layout's size as key, which puts them behind the tab
  // stops. With ten controls, the orders 1, -1 and 0 become 1, 10 and 0. The stable sort keeps
  // equal keys in layout order.
  std::stable_sort(order.begin(), order.end(), [](const ControlLayout* a, const ControlLayout* b) {
    const int ka = a->tabOrder < 0 ? static_cast<int>(kLayout.size()) : a->tabOrder;
    const int kb = b->tabOrder < 0 ? static_cast<int>(kLayout.size()) : b->tabOrder;
    return ka < kb;
  });
  // The first control goes to the top and the next ones are placed directly below their
  // predecessor, so the z-order ends up as the sorted list.
  HWND after = HWND_TOP;
  for (const ControlLayout* c : order) {
    HWND h = Item(c->id);
    ::SetWindowPos(h, after, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    after = h;
  }
}

// Fonts are cached by their height at 96 dpi but created at the current dpi: a height of 13 at 144
// dpi gives 19.5, which MulDiv rounds to 20. The cache must therefore be emptied when dpi_
// changes, as ApplyLayout does. The returned font stays owned by fonts_, and controls of equal
// height share it.
HFONT MainWindow::FontFor(int heightPx96) {
  for (const auto& [height, font] : fonts_) {
    if (height == heightPx96) return font;
  }
  // A negative height asks for the character height, as the layout gives it.
  HFONT font = ::CreateFontW(-Scale(heightPx96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, FaceFor(dpi_));
  fonts_.emplace_back(heightPx96, font);
  return font;
}

void MainWindow::DeleteFonts() {
  for (const auto& entry : fonts_) ::DeleteObject(entry.second);
  fonts_.clear();
}

void MainWindow::ApplyLayout() {
  // The controls keep the old fonts until they get the new ones.
  std::vector<std::pair<int, HFONT>> old;
  // The swap also empties the cache. Otherwise FontFor would hand back fonts made for the previous
  // dpi.
  old.swap(fonts_);
  // The places of the controls that are not labels, hidden ones included, gathered before the main
  // loop so that a label can be checked against those that come after it in the layout.
  std::vector<Rect> controls;
  for (const ControlLayout& c : kLayout) {
    if (c.kind != ControlKind::Label) {
      controls.push_back({Scale(c.left), Scale(c.top), Scale(c.width), Scale(c.height)});
    }
  }
  for (const ControlLayout& c : kLayout) {
    HWND h = Item(c.id);
    HFONT font = FontFor(c.fontHeightPx);
    ::SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    int width = Scale(c.width);
    int height = Scale(c.height);
    // A layout size of 0 by 0 marks a label whose size is measured from its text in the font just
    // set. The width differs between fonts and dpi values, so it is measured anew at each layout.
    if (c.width == 0 && c.height == 0) {
      // Sized to its text, as an auto-sized label.
      HDC dc = ::GetDC(h);
      // A fresh DC holds the system font, so the label's font has to be selected before measuring.
      // The previous one is put back before the DC is released, because a font still selected into
      // a DC cannot be deleted.
      HGDIOBJ previous = ::SelectObject(dc, font);
      const std::wstring text = WindowText(h);
      SIZE extent{};
      ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
      TEXTMETRICW metrics{};
      ::GetTextMetricsW(dc, &metrics);
      ::SelectObject(dc, previous);
      ::ReleaseDC(h, dc);
      width = extent.cx;
      height = metrics.tmHeight;
    }
    int left = Scale(c.left);
    // Only a measured label can grow into its neighbour unforeseen; controls with a given size
    // stay where the layout puts them.
    if (c.width == 0 && c.height == 0) {
      left = LabelLeftClearOf({left, Scale(c.top), width, height}, controls, Scale(kLabelGap));
    }
    if (c.kind == ControlKind::ComboBox) height += Scale(kDropDownHeight);
    ::SetWindowPos(h, nullptr, left, Scale(c.top), width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  for (const auto& entry : old) ::DeleteObject(entry.second);
  ::InvalidateRect(hwnd_, nullptr, TRUE);
}

void MainWindow::CentreOnDesktop() {
  // The layout states the client area, while SetWindowPos takes the outer size, so the frame is
  // added first.
  RECT frame{0, 0, Scale(kClientWidth), Scale(kClientHeight)};
  FrameAroundClient(frame, kWindowStyle, kWindowExStyle, dpi_, dpiCalls_);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof(monitor);
  ::GetMonitorInfoW(::MonitorFromWindow(hwnd_, MONITOR_DEFAULTTOPRIMARY), &monitor);
  // rcMonitor is the whole monitor, taskbar included, not the work area. A frame 500 wide on a
  // monitor from 0 to 1920 gets x = 0 + (1920 - 500) / 2 = 710.
  const RECT& screen = monitor.rcMonitor;
  const int x = screen.left + (screen.right - screen.left - width) / 2;
  const int y = screen.top + (screen.bottom - screen.top - height) / 2;
  ::SetWindowPos(hwnd_, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

// Exceptions are stopped here because they must not pass through Windows' own frames, from which
// the window procedure is called.
template <class Handler>
void MainWindow::Run(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& e) {
    // The top-level error handler: the handler's own cleanup has run.
    ::MessageBoxW(hwnd_, Widen(e.what()).c_str(), Widen(kApplicationTitle).c_str(),
                  MB_OK | MB_ICONERROR);
  }
  // An event dispatched while a command waits runs through here as well. It must not clean up for
  // the outer command, whose own Run does so after it returns.
  if (!update_.CommandRunning()) AfterCommand();
}

void MainWindow::AfterCommand() {
  ShowTaskbar(TaskbarState::None);
  // A close asked for during the command is carried out now. The controls are gone afterwards, so
  // the focus is not restored.
  if (closePending_) {
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
    return;
  }
  form_.RestoreFocus();
}

LRESULT CALLBACK MainWindow::WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // The constructor passed `this` as the creation parameter. Storing hwnd_ already here lets the
  // handlers of later creation messages use it.
  if (msg == WM_NCCREATE) {
    auto* self = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
    self->hwnd_ = hwnd;
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  auto* self = reinterpret_cast<MainWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages arrive before WM_NCCREATE, and after WM_NCDESTROY the pointer is cleared; both
  // cases go to the default procedure.
  if (self == nullptr) return ::DefWindowProcW(hwnd, msg, wParam, lParam);
  return self->HandleMessage(hwnd, msg, wParam, lParam);
}

LRESULT MainWindow::HandleMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_COMMAND:
      // A control's notification carries its handle in lParam. The IDOK of the Return key comes
      // without one, as control ids start at 100 and no button has the id IDOK.
      if (lParam != 0) {
        OnCommand(LOWORD(wParam), HIWORD(wParam));
      } else if (LOWORD(wParam) == IDOK) {
        PressFocusedButton();
      }
      return 0;
    case WM_CTLCOLORSTATIC:
      return OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_LBUTTONDBLCLK: {
      // The form works in 96 dpi pixels: a click at 150 on a 144 dpi window is passed on as 100.
      const int x = Unscale(GET_X_LPARAM(lParam));
      const int y = Unscale(GET_Y_LPARAM(lParam));
      Run([&] { form_.FormDblClick(x, y); });
      return 0;
    }
    case WM_ACTIVATE:
      // Keep the keyboard focus on its control across activations, as a
      // dialog does.
      if (LOWORD(wParam) == WA_INACTIVE) {
        HWND focus = ::GetFocus();
        savedFocus_ = focus != nullptr && ::IsChild(hwnd_, focus) ? focus : nullptr;
      } else if (savedFocus_ != nullptr) {
        ::SetFocus(savedFocus_);
      }
      // The default procedure would put the focus on the window itself and undo the restored one,
      // so the message ends here.
      return 0;
    case WM_DPICHANGED: {
      // Set before ApplyLayout, which scales by it. The outer size is the one Windows suggests for
      // the new dpi.
      dpi_ = HIWORD(wParam);
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(hwnd_, nullptr, suggested->left, suggested->top,
                     suggested->right - suggested->left, suggested->bottom - suggested->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      ApplyLayout();
      return 0;
    }
    case WM_CLOSE:
      // A running command finishes first, in sight with its progress: the
      // window goes once it returns.
      if (update_.CommandRunning()) {
        // AfterCommand reads this flag once the command has returned. Until then the caption tells
        // the operator that the close was noted.
        closePending_ = true;
        ::SetWindowTextW(hwnd_, Widen(closingTitle_).c_str());
      } else {
        ::DestroyWindow(hwnd_);
      }
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY:
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      // This is the window's last message. With the handle cleared, the destructor does not
      // destroy the window again and ProcessPendingEvents stops using it for dialog keys.
      hwnd_ = nullptr;
      break;
    default:
      break;
  }
  return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

void MainWindow::OnCommand(int id, int code) {
  const auto is = [id](Control c) { return id == ControlId(c); };
  if (is(Control::ePGMFileName)) {
    if (code == EN_CHANGE) Run([this] { form_.ePGMFileNameChange(); });
    return;
  }
  if (code != BN_CLICKED) return;
  if (is(Control::btSelectPGMFile)) {
    Run([this] { form_.btSelectPGMFileClick(); });
  } else if (is(Control::btPGMLoad)) {
    // Set only when no command is running, so that a click handled during one does not change the
    // caption chosen for it.
    if (!update_.CommandRunning()) closingTitle_ = kClosesAfterUpdateTitle;
    Run([this] { update_.btPGMLoadClick(); });
  } else if (is(Control::btVersion)) {
    if (!update_.CommandRunning()) closingTitle_ = kClosesAfterVersionTitle;
    Run([this] { update_.btVersionClick(); });
  } else if (is(Control::cbAutoSelectCOMPort) || is(Control::cbHighSpeed)) {
    Run([this] { form_.cbAutoSelectCOMPortClick(); });
  }
}

void MainWindow::PressFocusedButton() {
  // The dialog keys send Return here as IDOK: a window with no default
  // button presses the one that has the focus.
  HWND focus = ::GetFocus();
  // Only these three react to Return; with the focus on an edit or a check box nothing is pressed.
  for (Control c : {Control::btSelectPGMFile, Control::btPGMLoad, Control::btVersion}) {
    if (focus == Item(c) && ::IsWindowEnabled(focus)) OnCommand(ControlId(c), BN_CLICKED);
  }
}

// The returned brush fills the control and the background colour lies behind its letters, so the
// two have to match. Windows does not delete the brush, which lets the same ones be returned at
// each paint.
LRESULT MainWindow::OnCtlColorStatic(HDC dc, HWND control) {
  if (control == Item(Control::lbPrompt)) {
    ::SetTextColor(dc, ::GetSysColor(COLOR_WINDOWTEXT));
    switch (statusColour_) {
      case StatusColour::Red:
        ::SetBkColor(dc, kRed);
        return reinterpret_cast<LRESULT>(redBrush_);
      case StatusColour::Lime:
        ::SetBkColor(dc, kLime);
        return reinterpret_cast<LRESULT>(limeBrush_);
      case StatusColour::Neutral:
        break;
    }
    ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
  }
  if (control == Item(Control::lbPoorPort)) {
    ::SetTextColor(dc, kRed);
    ::SetBkColor(dc, ::GetSysColor(COLOR_BTNFACE));
    return reinterpret_cast<LRESULT>(::GetSysColorBrush(COLOR_BTNFACE));
  }
  return ::DefWindowProcW(hwnd_, WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                          reinterpret_cast<LPARAM>(control));
}

std::string MainWindow::Text(Control c) const { return Narrow(WindowText(Item(c))); }

void MainWindow::SetText(Control c, std::string_view text) {
  // An edit box raises EN_CHANGE itself, which reaches OnCommand.
  ::SetWindowTextW(Item(c), Widen(text).c_str());
}

bool MainWindow::Enabled(Control c) const { return ::IsWindowEnabled(Item(c)) != FALSE; }

void MainWindow::SetEnabled(Control c, bool on) { ::EnableWindow(Item(c), on ? TRUE : FALSE); }

bool MainWindow::Visible(Control c) const {
  // The control's own flag: IsWindowVisible would also read the window's,
  // which is hidden until it is first shown.
  return (::GetWindowLongW(Item(c), GWL_STYLE) & WS_VISIBLE) != 0;
}

void MainWindow::SetVisible(Control c, bool on) { ::ShowWindow(Item(c), on ? SW_SHOW : SW_HIDE); }

bool MainWindow::Checked(Control c) const {
  return ::SendMessageW(Item(c), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void MainWindow::SetChecked(Control c, bool on) {
  // BM_SETCHECK raises no BN_CLICKED.
  ::SendMessageW(Item(c), BM_SETCHECK, on ? BST_CHECKED : BST_UNCHECKED, 0);
}

// GetWindowRect gives screen coordinates. They are mapped to the client area and then unscaled, so
// the result compares with the layout: a left of 7 at 120 dpi sits at 9 and reads back as 7.
Rect MainWindow::Bounds(Control c) const {
  RECT r{};
  ::GetWindowRect(Item(c), &r);
  ::MapWindowPoints(nullptr, hwnd_, reinterpret_cast<POINT*>(&r), 2);
  return {Unscale(r.left), Unscale(r.top), Unscale(r.right - r.left), Unscale(r.bottom - r.top)};
}

void MainWindow::SetStatusColour(StatusColour colour) {
  // Stored before the repaint is requested, because the colour is only picked up when the label
  // asks for it through WM_CTLCOLORSTATIC.
  statusColour_ = colour;
  ::InvalidateRect(Item(Control::lbPrompt), nullptr, TRUE);
}

std::optional<std::string> MainWindow::RunOpenDialog(const std::string& lastName) {
  // The filter and the extension are kept in named strings because ofn holds bare pointers into
  // them until the dialog returns.
  const std::wstring filter = Win32Filter(kOpenFilter);
  const std::wstring defaultExt = Widen(kDefaultExt);
  std::wstring file = Widen(lastName);
  // The last name stays at the front as the dialog's initial file name, and the NULs behind it are
  // room for the chosen path.
  file.resize(32768, L'\0');
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof(ofn);
  ofn.hwndOwner = hwnd_;
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrDefExt = defaultExt.c_str();
  ofn.Flags = OFN_EXPLORER | OFN_HIDEREADONLY | OFN_ENABLESIZING;
  // False means that the operator cancelled or that the dialog failed; the caller sees no
  // difference.
  if (!::GetOpenFileNameW(&ofn)) return std::nullopt;
  // c_str() ends at the first NUL, which drops the unused rest of the buffer.
  return Narrow(std::wstring_view(file.c_str()));
}

void MainWindow::ShowErrorBox(std::string_view text) {
  // The box may wait behind other windows: the taskbar button turns red.
  if (update_.CommandRunning()) ShowTaskbar(TaskbarState::Error);
  std::string shown(text);
  // Which of the ways a signature fails.
  if (update_.LastOutcome() == Outcome::NotSigned) shown += "\n\n" + signatures_.Detail();
  ::MessageBoxW(hwnd_, Widen(shown).c_str(), L"Error", MB_OK | MB_ICONERROR);
}

void MainWindow::ProcessPendingEvents() {
  MSG msg;
  while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    // PeekMessage has already removed the quit message here. Without posting it again the main
    // loop would not end.
    if (msg.message == WM_QUIT) {
      // Left for the main loop.
      ::PostQuitMessage(static_cast<int>(msg.wParam));
      return;
    }
    // IsDialogMessageW handles Tab and turns Return into IDOK. hwnd_ is tested for each message,
    // since one dispatched before may have destroyed the window.
    if (hwnd_ == nullptr || !::IsDialogMessageW(hwnd_, &msg)) {
      ::TranslateMessage(&msg);
      ::DispatchMessageW(&msg);
    }
  }
}

HWND MainWindow::FocusedChild() const {
  // While another window is active, the focus is the one kept for the
  // window's return.
  HWND focus = ::GetActiveWindow() == hwnd_ ? ::GetFocus() : savedFocus_;
  // The focus can also be on the window itself, which counts as none.
  return focus != nullptr && ::IsChild(hwnd_, focus) ? focus : nullptr;
}

bool MainWindow::HasFocus(Control c) const {
  HWND focus = FocusedChild();
  // A combo box's focus is on its edit field.
  return focus != nullptr && (focus == Item(c) || ::IsChild(Item(c), focus));
}

bool MainWindow::FocusOnAControl() const {
  HWND focus = FocusedChild();
  // A control that was disabled or hidden can still hold the focus but takes no keys, so it does
  // not count.
  return focus != nullptr && ::IsWindowEnabled(focus) && ::IsWindowVisible(focus);
}

void MainWindow::SetFocus(Control c) {
  // Never steals the activation from another program's window.
  if (::GetActiveWindow() == hwnd_) {
    ::SetFocus(Item(c));
  } else {
    // WM_ACTIVATE gives the focus to this control when the window becomes active again.
    savedFocus_ = Item(c);
  }
}

void MainWindow::ShowProgress(int percent, int mcu, int mcuCount) {
  // mcu counts from 1, and each one adds a hundred steps: 40 percent of the second of two is 140
  // of 200. The lower bound of one keeps the total above zero, as TaskbarProgress requires.
  progressDone_ = (mcu - 1) * 100 + percent;
  progressTotal_ = std::max(mcuCount, 1) * 100;
  ShowTaskbar(TaskbarState::Normal);
}

void MainWindow::ShowTaskbar(TaskbarState state) {
  // AfterCommand asks for None after ordinary events too; with nothing shown the shell is not
  // called.
  if (state == TaskbarState::None && taskbarState_ == TaskbarState::None) return;
  taskbarState_ = state;
  // A failure before any progress still shows a whole red bar.
  if (state == TaskbarState::Error && progressDone_ == 0) progressDone_ = progressTotal_;
  taskbar_->Show(state, progressDone_, progressTotal_);
  // Back to 0 of 1, so that a later failure without progress becomes 1 of 1, a full bar, and not
  // the last command's position.
  if (state == TaskbarState::None) {
    progressDone_ = 0;
    progressTotal_ = 1;
  }
}

std::uint32_t MainWindow::IdleLimitMs() const { return kMaxIdleMs; }

}  // namespace velkor::win32
