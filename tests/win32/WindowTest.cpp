// The window of VelkorLoader.exe, driven from outside through its own
// messages and read back through the Win32 API.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "velkor/Form.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/win32/WindowIds.hpp"

#include "Driver.hpp"
#include "MainWindow.hpp"

#include <dlgs.h>

namespace velkor::testing {
namespace {

// Checks the program's frame, controls, dialogs, mouse and keyboard handling against kLayout and
// the expected messages. Each WindowTest case starts with its own Loader, sends clicks, keys and
// text through it, and reads the resulting windows by handle. Commands that open a modal box are
// posted, then the box is awaited, read and dismissed; WaitFor polls for effects that come after
// that. The frame test needs a 96 dpi display and the DpiTest cases a higher one, and the last of
// those builds a MainWindow in this process instead.
std::wstring W(std::string_view s) { return std::wstring(s.begin(), s.end()); }
// Makes window text printable in failure messages: characters beyond ASCII become '?', so the
// result is not fit for comparing.
std::string Narrow(const std::wstring& s) {
  std::string out;
  for (wchar_t c : s) out.push_back(c < 128 ? static_cast<char>(c) : '?');
  return out;
}

// GetWindowRect answers in screen coordinates. Mapping the rectangle as two points, from no window
// (the screen) to the parent, gives the client coordinates that the layout uses.
Rect ClientBounds(HWND parent, HWND h) {
  RECT r{};
  ::GetWindowRect(h, &r);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
  return {r.left, r.top, r.right - r.left, r.bottom - r.top};
}

// Windows paths compare without case (Wine may add the default extension in
// lower case).
bool SamePath(const std::wstring& a, const std::wstring& b) {
  // The length -1 tells the call that both strings end at their terminating null.
  return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// IsWindowVisible also requires the parents to be visible, so for a control it tells the control's
// own state only while the main window is shown.
bool Visible(HWND h) { return ::IsWindowVisible(h) != FALSE; }
bool Enabled(HWND h) { return ::IsWindowEnabled(h) != FALSE; }
LONG Style(HWND h) { return ::GetWindowLongW(h, GWL_STYLE); }

// A check box is also of class Button; only its style bits tell it from a push button, which
// ControlsStartAsLaidOut checks separately.
const wchar_t* ExpectedClass(ControlKind kind) {
  switch (kind) {
    case ControlKind::Label:
      return L"Static";
    case ControlKind::Edit:
      return L"Edit";
    case ControlKind::Button:
    case ControlKind::CheckBox:
      return L"Button";
    case ControlKind::ComboBox:
      return L"ComboBox";
  }
  return L"";
}

// A file in the Windows temp folder, removed again at the end.
class TempFile {
 public:
  // Creates the file empty, replacing a leftover of the same name. The handle shares nothing, so
  // it has to be closed before the program can open the file.
  explicit TempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, dir);
    wchar_t full[MAX_PATH] = {};
    ::GetFullPathNameW((std::wstring(dir) + name).c_str(), MAX_PATH, full, nullptr);
    path_ = full;
    HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ::CloseHandle(h);
  }
  ~TempFile() { ::DeleteFileW(path_.c_str()); }
  // A copy would delete the same file a second time, and the first deletion would take it from the
  // other owner.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::wstring& Path() const { return path_; }

 private:
  std::wstring path_;
};

// A label sized to its text keeps its place where it fits; where it would
// reach a control to its right on its line, it ends `gap` before it instead.
void ExpectLabelPlace(const ControlLayout& label, const Rect& placed, int (*scale)(int, int),
                      int dpi) {
  const auto s = [&](int v) { return scale(v, dpi); };
  // INT_MAX stands for no neighbour: the label then always fits and has to be at its layout
  // position.
  int limit = INT_MAX;
  for (const ControlLayout& o : kLayout) {
    // On the same line means that the vertical ranges overlap; the tops need not be equal.
    const bool sameLine =
        s(o.top) < placed.top + placed.height && s(o.top) + s(o.height) > placed.top;
    // Other labels are passed over, but hidden controls do count, because visibility is not looked
    // at.
    if (o.kind != ControlKind::Label && sameLine && o.left > label.left) {
      // The nearest neighbour sets the limit. For example, at 96 dpi a neighbour at 104 gives 100:
      // a label at 35 that is 70 wide would end at 105, so it has to start at 30 instead.
      limit = std::min(limit, s(o.left) - s(4));
    }
  }
  EXPECT_EQ(placed.top, s(label.top));
  if (s(label.left) + placed.width <= limit) {
    EXPECT_EQ(placed.left, s(label.left)) << "fits, so it does not move";
  } else {
    EXPECT_EQ(placed.left + placed.width, limit) << "ends 4 px before its neighbour";
  }
}

// MulDiv rounds to the nearest integer: 35 at 120 dpi is 43.75 and becomes 44, where plain integer
// division would give 43.
int ScaleMulDiv(int v, int dpi) { return ::MulDiv(v, dpi, 96); }

class WindowTest : public ::testing::Test {
 protected:
  HWND Item(Control c) const { return loader_.Item(c); }

  // Browse, then choose `name` (typed into the dialog) or cancel (empty).
  void Browse(const std::wstring& name) {
    // Posted, not sent: the dialog runs its own loop inside the click's handler, and a sent click
    // would not return until the dialog was closed.
    loader_.PostClick(Control::btSelectPGMFile);
    HWND dialog = loader_.WaitDialog(nullptr);
    ASSERT_NE(dialog, nullptr) << "no open dialog";
    // Being owned by the main window keeps the dialog above it.
    ASSERT_EQ(::GetWindow(dialog, GW_OWNER), loader_.Window());
    if (name.empty()) {
      ASSERT_TRUE(Loader::Dismiss(dialog, IDCANCEL));
      return;
    }
    // The file name field: a combo box on Windows, an edit box in Wine.
    HWND field = ::GetDlgItem(dialog, cmb13);
    if (field == nullptr) field = ::GetDlgItem(dialog, edt1);
    ASSERT_NE(field, nullptr);
    ::SendMessageW(field, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name.c_str()));
    ASSERT_TRUE(Loader::Dismiss(dialog, IDOK));
  }

  // GoogleTest builds a new fixture for each test, so no test sees text, check marks or a last
  // chosen file left by another.
  Loader loader_;
};

TEST_F(WindowTest, FrameIsFixedCentredAndSized) {
  HWND w = loader_.Window();
  ASSERT_EQ(::GetDpiForWindow(w), 96u) << "the layout checks below are at 96 dpi";
  EXPECT_EQ(Text(w), W(kApplicationTitle));
  EXPECT_EQ(ClassName(w), L"TfUpdate");
  RECT client{};
  ::GetClientRect(w, &client);
  // A client rectangle starts at 0,0, so its right and bottom are the width and height.
  EXPECT_EQ(client.right, kClientWidth);
  EXPECT_EQ(client.bottom, kClientHeight);
  const LONG style = Style(w);
  // WS_CAPTION is made of two bits, so the masked value is compared whole; a test for nonzero
  // would pass with a bare border.
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
            WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  EXPECT_EQ(style & (WS_MAXIMIZEBOX | WS_THICKFRAME), 0);
  // Windows sends double-click messages only to windows whose class has this style, and the
  // high-speed toggle depends on them.
  EXPECT_EQ(::GetClassLongPtrW(w, GCL_STYLE) & CS_DBLCLKS, static_cast<ULONG_PTR>(CS_DBLCLKS));
  RECT frame{};
  ::GetWindowRect(w, &frame);
  // One pixel of tolerance covers the halving of odd sizes.
  EXPECT_NEAR((frame.left + frame.right) / 2, ::GetSystemMetrics(SM_CXSCREEN) / 2, 1);
  EXPECT_NEAR((frame.top + frame.bottom) / 2, ::GetSystemMetrics(SM_CYSCREEN) / 2, 1);
}

TEST(ProgramFile, CarriesVersionManifestAndIcon) {
  const std::wstring exe = DosPath(VELKOR_LOADER_EXE);
  DWORD ignored = 0;
  // A file without version information reports size 0, which leaves the buffer empty and fails the
  // next check.
  std::vector<char> info(::GetFileVersionInfoSizeW(exe.c_str(), &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(::GetFileVersionInfoW(exe.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
  // VerQueryValueW points this into the info buffer, so the buffer has to outlive its use.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT size = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &size));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(70, 1));
  EXPECT_EQ(fixed->dwFileVersionLS, 0u);
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(70, 1));
  EXPECT_EQ(fixed->dwProductVersionLS, 0u);

  // Mapped as data, the program's resources can be read without running any of its code.
  HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
  ASSERT_NE(module, nullptr);
  // Type 24 is RT_MANIFEST, and id 1 is the manifest Windows applies when it starts a program.
  HRSRC manifest = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  const char* xml = static_cast<const char*>(::LockResource(::LoadResource(module, manifest)));
  // A resource has no terminating null, so its length has to come from SizeofResource.
  const std::string text(xml, ::SizeofResource(module, manifest));
  // These ask for the themed common controls, no elevation at start, and scaling by each monitor's
  // dpi.
  for (const char* part : {"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
                           "level=\"asInvoker\"", "PerMonitorV2"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part;
  }
  HANDLE icon = ::LoadImageW(module, MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0);
  EXPECT_NE(icon, nullptr);
  if (icon != nullptr) ::DestroyIcon(static_cast<HICON>(icon));
  ::FreeLibrary(module);
}

TEST_F(WindowTest, ControlsStartAsLaidOut) {
  HWND w = loader_.Window();
  for (const ControlLayout& c : kLayout) {
    SCOPED_TRACE(std::string(c.text) + " #" + std::to_string(static_cast<int>(c.id)));
    HWND h = Item(c.id);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(ClassName(h), ExpectedClass(c.kind));
    EXPECT_EQ(Text(h), W(c.text));
    EXPECT_EQ(Enabled(h), c.enabled);
    EXPECT_EQ(Visible(h), c.visible);
    // A negative tab order in the layout marks a control that Tab does not stop at.
    EXPECT_EQ((Style(h) & WS_TABSTOP) != 0, c.tabOrder >= 0);
    const Rect r = ClientBounds(w, h);
    // Width 0 in the layout means sized to the text, so such a label may also be moved left of its
    // layout position.
    if (c.width == 0) {
      ExpectLabelPlace(c, r, &ScaleMulDiv, 96);
    } else {
      EXPECT_EQ(r.left, c.left);
      EXPECT_EQ(r.top, c.top);
    }
    if (c.width != 0) {
      EXPECT_EQ(r.width, c.width);
    }
    // A combo box is left out because the height given at its creation covers the drop-down list,
    // while its closed height follows from the font.
    if (c.height != 0 && c.kind != ControlKind::ComboBox) {
      EXPECT_EQ(r.height, c.height);
    }
    if (c.width == 0) {
      // Sized to its text in its own font.
      EXPECT_GT(r.width, 0);
      // At least one font height but less than two: the label holds a single line and did not
      // wrap.
      EXPECT_GE(r.height, c.fontHeightPx);
      EXPECT_LT(r.height, c.fontHeightPx * 2);
    }
    switch (c.kind) {
      case ControlKind::Label:
        EXPECT_EQ(Style(h) & SS_NOTIFY, 0) << "labels pass the mouse to the window";
        // The alignment is a value within the type mask and not a flag of its own, so it is
        // compared after masking.
        EXPECT_EQ((Style(h) & SS_TYPEMASK) == SS_CENTER, c.centred);
        break;
      case ControlKind::Button:
        EXPECT_EQ(Style(h) & BS_TYPEMASK, BS_PUSHBUTTON) << "no default button";
        break;
      case ControlKind::CheckBox:
        EXPECT_EQ(Style(h) & BS_TYPEMASK, BS_AUTOCHECKBOX);
        EXPECT_EQ(loader_.Checked(c.id), c.checked);
        break;
      case ControlKind::ComboBox:
        // The low two bits hold the combo box type. CBS_DROPDOWN has an editable field, which lets
        // the user name a port that is not in the list.
        EXPECT_EQ(Style(h) & 3, CBS_DROPDOWN);
        break;
      case ControlKind::Edit:
        break;
    }
  }
}

TEST_F(WindowTest, FileLabelEndsBeforeTheEditBoxInWinesFace) {
  // Wine stands in a wider face for the layout's: "Firmware File:" would run
  // under the file name box at its own place.
  // Measured here in the window's own font: its handle means nothing in
  // this process.
  HFONT font = ::CreateFontW(-kFontHeightPx, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                             DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                             DEFAULT_QUALITY, DEFAULT_PITCH | FF_DONTCARE, W(kFontFace).c_str());
  // The screen's device context is enough for measuring; nothing is drawn on it.
  HDC dc = ::GetDC(nullptr);
  // The former font is kept so that it can be selected back: a font must not be deleted while it
  // is selected into a device context.
  HGDIOBJ previous = ::SelectObject(dc, font);
  SIZE extent{};
  const std::wstring text = W(LayoutOf(Control::Label1).text);
  ::GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &extent);
  ::SelectObject(dc, previous);
  ::ReleaseDC(nullptr, dc);
  ::DeleteObject(font);
  HWND label = Item(Control::Label1);
  const Rect r = ClientBounds(loader_.Window(), label);
  const Rect edit = ClientBounds(loader_.Window(), Item(Control::ePGMFileName));
  // Equal widths show that the program sized the label with this same face and height.
  EXPECT_EQ(r.width, extent.cx);
  EXPECT_LE(r.left + r.width, edit.left - 4);
  // Which branch applies depends on the face the system supplies, so the test holds both where the
  // text fits and where it has to move left.
  if (LayoutOf(Control::Label1).left + extent.cx > edit.left - 4) {
    EXPECT_EQ(r.left + r.width, edit.left - 4);
  } else {
    EXPECT_EQ(r.left, LayoutOf(Control::Label1).left);
  }
}

// Dialog keyboard navigation walks the child windows in z-order, so the order of the windows
// themselves is what Tab follows.
TEST_F(WindowTest, TabOrderIsTheZOrder) {
  std::vector<int> seen;
  for (HWND h = ::GetWindow(loader_.Window(), GW_CHILD); h != nullptr;
       h = ::GetWindow(h, GW_HWNDNEXT)) {
    if (Style(h) & WS_TABSTOP) seen.push_back(::GetDlgCtrlID(h));
  }
  // Seven tab stops. A gap in the layout's numbering would leave a 0 here that matches no control,
  // and a number above 6 makes at() throw.
  std::vector<int> expected(7, 0);
  for (const ControlLayout& c : kLayout) {
    if (c.tabOrder >= 0) expected.at(static_cast<std::size_t>(c.tabOrder)) = win32::ControlId(c.id);
  }
  EXPECT_EQ(seen, expected);
}

TEST_F(WindowTest, PortListHoldsCom1ToCom128) {
  HWND box = Item(Control::cbPort);
  ASSERT_EQ(::SendMessageW(box, CB_GETCOUNT, 0, 0), kPortListSize);
  for (int i = 0; i < kPortListSize; ++i) {
    wchar_t item[32] = {};
    ::SendMessageW(box, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item));
    // The list index is one below the port number: index 0 is COM1, index 9 is COM10.
    EXPECT_EQ(std::wstring(item), L"COM" + std::to_wstring(i + 1));
  }
}

TEST_F(WindowTest, TypingAndClearingTheFileNameSwitchUpdate) {
  HWND edit = Item(Control::ePGMFileName);
  HWND update = Item(Control::btPGMLoad);
  ::SendMessageW(edit, WM_CHAR, L'a', 0);
  // The characters go straight to the edit box and need no keyboard focus. Update has to follow
  // each change of the text, whether typed or set as a whole below.
  EXPECT_EQ(Text(edit), L"a");
  EXPECT_TRUE(Enabled(update));
  ::SendMessageW(edit, WM_CHAR, VK_BACK, 0);
  EXPECT_EQ(Text(edit), L"");
  EXPECT_FALSE(Enabled(update));
  loader_.SetText(Control::ePGMFileName, L"C:\\fw.VKR");
  EXPECT_TRUE(Enabled(update));
  loader_.SetText(Control::ePGMFileName, L"");
  EXPECT_FALSE(Enabled(update));
}

// A cancel puts back the last chosen name, and before any choice that is empty, so even typed text
// is lost and Update goes off.
TEST_F(WindowTest, BrowseCancelBeforeAnyChoiceEmptiesTheBox) {
  loader_.SetText(Control::ePGMFileName, L"typed.VKR");
  ASSERT_TRUE(Enabled(Item(Control::btPGMLoad)));
  Browse(L"");
  EXPECT_TRUE(WaitFor([&] { return Text(Item(Control::ePGMFileName)).empty(); }));
  EXPECT_FALSE(Enabled(Item(Control::btPGMLoad)));
}

TEST_F(WindowTest, BrowseChoiceIsKeptAcrossACancel) {
  const TempFile file(L"velkor-browse.VKR");
  // Typed without its extension: the dialog adds the default one.
  std::wstring typed = file.Path().substr(0, file.Path().size() - 4);
  // The name has lost the four characters of ".VKR". The file already exists under its full name,
  // so the dialog can accept the completed one.
  Browse(typed);
  EXPECT_TRUE(WaitFor([&] { return SamePath(Text(Item(Control::ePGMFileName)), file.Path()); }))
      << Narrow(Text(Item(Control::ePGMFileName)));
  EXPECT_TRUE(Enabled(Item(Control::btPGMLoad)));

  // Text set by hand does not count as a choice: the cancel below has to bring back the file
  // picked in the dialog.
  loader_.SetText(Control::ePGMFileName, L"something else");
  Browse(L"");
  EXPECT_TRUE(WaitFor([&] { return SamePath(Text(Item(Control::ePGMFileName)), file.Path()); }));
  EXPECT_TRUE(Enabled(Item(Control::btPGMLoad)));
}

TEST_F(WindowTest, OpenDialogOffersTheFirmwareFilter) {
  loader_.PostClick(Control::btSelectPGMFile);
  HWND dialog = loader_.WaitDialog(nullptr);
  ASSERT_NE(dialog, nullptr);
  HWND types = ::GetDlgItem(dialog, cmb1);
  ASSERT_NE(types, nullptr);
  // A single entry: there is no second filter for all files.
  ASSERT_EQ(::SendMessageW(types, CB_GETCOUNT, 0, 0), 1);
  wchar_t entry[64] = {};
  ::SendMessageW(types, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(entry));
  EXPECT_EQ(std::wstring(entry), L"Velkor File[*.VKR]");
  EXPECT_TRUE(Loader::Dismiss(dialog, IDCANCEL));
}

// Auto-detect is on at the start, so the first click turns it off and opens the port box for
// input, and the second restores both.
TEST_F(WindowTest, AutoDetectSwitchesThePortBox) {
  HWND port = Item(Control::cbPort);
  loader_.Click(Control::cbAutoSelectCOMPort);
  EXPECT_FALSE(loader_.Checked(Control::cbAutoSelectCOMPort));
  EXPECT_TRUE(Enabled(port));
  loader_.Click(Control::cbAutoSelectCOMPort);
  EXPECT_TRUE(loader_.Checked(Control::cbAutoSelectCOMPort));
  EXPECT_FALSE(Enabled(port));
}

TEST_F(WindowTest, HighSpeedClickRecomputesFromAutoDetect) {
  HWND port = Item(Control::cbPort);
  // The high-speed box is hidden at first; a double-click on the background brings it up.
  loader_.DoubleClick(10, 10);
  ASSERT_TRUE(Visible(Item(Control::cbHighSpeed)));
  loader_.Click(Control::cbHighSpeed);
  EXPECT_FALSE(loader_.Checked(Control::cbHighSpeed));
  EXPECT_FALSE(Enabled(port)) << "auto-detect is still on";
  // Auto-detect goes off, which enables the port box; turning high speed on again must not disable
  // it.
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.Click(Control::cbHighSpeed);
  EXPECT_TRUE(loader_.Checked(Control::cbHighSpeed));
  EXPECT_TRUE(Enabled(port)) << "auto-detect is off";
}

TEST_F(WindowTest, DoubleClickTogglesHighSpeedOnlyOnTheBackground) {
  struct Case {
    const char* where;
    int x, y;
    bool toggles;
  };
  // Points are in client coordinates. Labels and enabled controls keep the double-click from the
  // background, while a disabled or hidden control lets it through to the window.
  const Case cases[] = {
      {"background", 10, 10, true},
      {"Label1", 35, 84, false},
      {"status line", 240, 226, false},
      {"heading", 130, 16, false},
      {"file name box", 150, 85, false},
      {"MC Version (enabled)", 270, 190, false},
      {"Update (disabled)", 160, 190, true},
      {"port box (disabled)", 320, 130, true},
      {"hidden warning label", 110, 153, true},
  };
  HWND box = Item(Control::cbHighSpeed);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    // The state carries over from case to case, so each is compared with the state just before it.
    // The four toggling cases cancel out and leave the box as it began.
    const bool before = Visible(box);
    loader_.DoubleClick(c.x, c.y);
    EXPECT_EQ(Visible(box), c.toggles ? !before : before);
  }
  // Shown again it keeps its check mark.
  if (!Visible(box)) loader_.DoubleClick(10, 10);
  EXPECT_TRUE(Visible(box));
  // Hiding the box only takes it out of sight; the setting behind it is unchanged.
  EXPECT_TRUE(loader_.Checked(Control::cbHighSpeed));
  EXPECT_EQ(Text(box), L"High Speed Direct Connection");
}

TEST_F(WindowTest, RealDoubleClicksReachTheBackgroundOnly) {
  HWND box = Item(Control::cbHighSpeed);
  loader_.MouseDoubleClick(10, 10);
  // Real mouse input reaches the program in its own time, hence the polling with a longer limit.
  EXPECT_TRUE(WaitFor([&] { return Visible(box); }, 5000));
  // The edit box takes its own double-click; the background one that
  // follows shows the first was handled (and did not toggle).
  loader_.MouseDoubleClick(150, 85);
  loader_.MouseDoubleClick(40, 240);
  // Only the background click may toggle: one toggle after the first hides the box again, two
  // would leave it shown.
  EXPECT_TRUE(WaitFor([&] { return !Visible(box); }, 5000));
  EXPECT_EQ(Text(Item(Control::ePGMFileName)), L"");
}

TEST_F(WindowTest, AltBOpensBrowseAndAltUIsOffWhileUpdateIsDisabled) {
  // Posted keys are handled in order, so by the time the open dialog is up Alt+U has been dealt
  // with. Had it started Update, an error box would be found below.
  loader_.PostAlt(L'u');
  loader_.PostAlt(L'b');
  HWND dialog = loader_.WaitDialog(nullptr);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(loader_.Dialog(L"Error"), nullptr);
  EXPECT_TRUE(Loader::Dismiss(dialog, IDCANCEL));
}

TEST_F(WindowTest, AltUStartsUpdate) {
  // The folder does not exist, so Update fails on opening the file and never needs a controller.
  loader_.SetText(Control::ePGMFileName, L"C:\\no such folder\\missing.VKR");
  loader_.PostAlt(L'u');
  HWND box = loader_.WaitDialog(L"Error");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Loader::MessageText(box), W(msg::FileOpenError));
  EXPECT_TRUE(Loader::Dismiss(box, IDOK));
  // Update is enabled again only once the command has ended, which comes after the box is
  // dismissed.
  EXPECT_TRUE(WaitFor([&] { return Enabled(Item(Control::btPGMLoad)); }));
}

TEST_F(WindowTest, NonAsciiFileNameReachesTheFile) {
  // The name crosses the window as UTF-16 and the core as UTF-8: the file
  // opens, so the command goes on to look for the controller.
  const TempFile file(L"velkor-\u00e9\u4e2d.VKR");
  // With auto-detect off, the port named in the box is used instead of a search.
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.SetText(Control::cbPort, L"COM250");
  loader_.SetText(Control::ePGMFileName, file.Path());
  ASSERT_TRUE(SamePath(Text(Item(Control::ePGMFileName)), file.Path()));
  loader_.PostClick(Control::btPGMLoad);
  HWND box = loader_.WaitDialog(L"Error");
  ASSERT_NE(box, nullptr);
  // A name damaged on the way would give the file error instead. The empty file is enough, because
  // the controller is looked for before the content matters.
  EXPECT_EQ(Loader::MessageText(box), W(msg::NoController));
  EXPECT_TRUE(Loader::Dismiss(box, IDOK));
}

TEST_F(WindowTest, KeyboardWorksAfterVersion) {
  // A port without a link: MC Version fails with its box each time.
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.SetText(Control::cbPort, L"COM250");
  // The text is read before the box is dismissed, as it is gone afterwards. With a wrong text the
  // chain stops and the box stays up.
  const auto versionFails = [&] {
    HWND box = loader_.WaitDialog(L"Error");
    return box != nullptr && Loader::MessageText(box) == W(msg::NoController) &&
           Loader::Dismiss(box, IDOK);
  };
  HWND version = Item(Control::btVersion);
  loader_.PostClick(Control::btVersion);
  ASSERT_TRUE(versionFails());
  // The keys below go to whichever control has the focus, so it must be back on the button before
  // one is pressed.
  EXPECT_TRUE(WaitFor([&] { return loader_.Focus() == version; }))
      << "focus on " << ::GetDlgCtrlID(loader_.Focus());
  // Space runs it again, and so does Return; Tab then passes the hidden
  // high-speed box and wraps round to the first stop.
  for (WORD key : {VK_SPACE, VK_RETURN}) {
    ASSERT_TRUE(loader_.PressKey(key));
    ASSERT_TRUE(versionFails()) << "key " << key;
    // Waited for in each round, since the next key would otherwise be pressed before the command
    // has given the focus back.
    EXPECT_TRUE(WaitFor([&] { return loader_.Focus() == version; }));
  }
  ASSERT_TRUE(loader_.PressKey(VK_TAB));
  EXPECT_TRUE(WaitFor([&] { return loader_.Focus() == Item(Control::ePGMFileName); }))
      << "focus on " << ::GetDlgCtrlID(loader_.Focus());
}

TEST_F(WindowTest, AltVStartsVersionOnTheNamedPort) {
  // A port without a link: nothing is scanned and nothing answers.
  loader_.Click(Control::cbAutoSelectCOMPort);
  loader_.SetText(Control::cbPort, L"COM250");
  loader_.PostAlt(L'v');
  HWND box = loader_.WaitDialog(L"Error");
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Loader::MessageText(box), W(msg::NoController));
  EXPECT_TRUE(Loader::Dismiss(box, IDOK));
  // The button coming back shows that the command ended and that another can be started.
  EXPECT_TRUE(WaitFor([&] { return Enabled(Item(Control::btVersion)); }));
}

// A close while a command's error box is up waits for the command, and the
// title says which one; the window goes once the box is answered.
TEST_F(WindowTest, CloseDuringACommandSaysSoInTheTitle) {
  struct Case {
    Control button;
    std::string_view message;
    std::string_view title;
  };
  // One setup makes both commands fail: Update at the missing file, Version at the port where
  // nothing answers.
  const Case cases[] = {
      {Control::btPGMLoad, msg::FileOpenError, kClosesAfterUpdateTitle},
      {Control::btVersion, msg::NoController, kClosesAfterVersionTitle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Narrow(W(c.title)));
    // Each case ends with its program closed, so it needs one of its own; the fixture's loader is
    // not used here.
    Loader loader;
    loader.Click(Control::cbAutoSelectCOMPort);
    loader.SetText(Control::cbPort, L"COM250");
    loader.SetText(Control::ePGMFileName, L"C:\\no such folder\\missing.VKR");
    loader.PostClick(c.button);
    HWND box = loader.WaitDialog(L"Error");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Loader::MessageText(box), W(c.message));
    ::PostMessageW(loader.Window(), WM_CLOSE, 0, 0);
    // The close request is posted, so the title changes some time after the call.
    EXPECT_TRUE(WaitFor([&] { return Text(loader.Window()) == W(c.title); }))
        << Narrow(Text(loader.Window()));
    // The request must not take the window away while the command still waits on its box.
    EXPECT_TRUE(Visible(loader.Window()));
    ASSERT_TRUE(Loader::Dismiss(box, IDOK));
    EXPECT_TRUE(loader.WaitExit(15000)) << "the window stayed after the command";
  }
}

}  // namespace
}  // namespace velkor::testing

namespace velkor::testing {
namespace {

// Run by with-dpi.sh with the display set above 96 dpi.
TEST(DpiTest, LayoutScalesWithTheWindowDpi) {
  const Loader loader;
  const UINT dpi = ::GetDpiForWindow(loader.Window());
  // At 96 dpi scaled and unscaled values are the same, and the checks below would prove nothing.
  ASSERT_GT(dpi, 96u);
  const auto scale = [dpi](int v) { return ::MulDiv(v, static_cast<int>(dpi), 96); };
  RECT client{};
  ::GetClientRect(loader.Window(), &client);
  EXPECT_EQ(client.right, scale(kClientWidth));
  EXPECT_EQ(client.bottom, scale(kClientHeight));
  for (const ControlLayout& c : kLayout) {
    SCOPED_TRACE(static_cast<int>(c.id));
    const Rect r = ClientBounds(loader.Window(), loader.Item(c.id));
    if (c.width != 0) {
      EXPECT_EQ(r.left, scale(c.left));
      EXPECT_EQ(r.top, scale(c.top));
      EXPECT_EQ(r.width, scale(c.width));
    } else {
      // A label sized to its text gets the same rule as at 96 dpi, with the neighbour's edge and
      // the gap both scaled.
      ExpectLabelPlace(c, r, &ScaleMulDiv, static_cast<int>(dpi));
      EXPECT_GE(r.height, scale(c.fontHeightPx)) << "its font is scaled too";
    }
  }
  // Double-clicks are judged in 96-dpi units: the scaled file name box
  // takes them, the background does not.
  HWND box = loader.Item(Control::cbHighSpeed);
  // At 144 dpi, for example, this is the point 225,128. Taken unscaled it would miss the place
  // meant in the layout.
  loader.DoubleClick(scale(150), scale(85));
  EXPECT_FALSE(Visible(box));
  loader.DoubleClick(scale(10), scale(10));
  EXPECT_TRUE(Visible(box));
}

// Windows before 10 1607 has neither GetDpiForWindow nor
// AdjustWindowRectExForDpi: the window, made here in this process without
// them, takes the screen's dpi.
TEST(DpiTest, WithoutThePerMonitorCallsTheScreenDpiScalesTheWindow) {
  // As the program's manifest makes it: aware of the system's dpi.
  ::SetProcessDPIAware();
  // The screen reports its real dpi only to a process that is aware of it; others are told 96. So
  // the awareness has to be set before this and before the window is made.
  HDC screen = ::GetDC(nullptr);
  const int dpi = ::GetDeviceCaps(screen, LOGPIXELSX);
  ::ReleaseDC(nullptr, screen);
  ASSERT_GT(dpi, 96);
  // The empty DpiCalls stands for a system without those functions, which sends the window to its
  // fallback. It gets no taskbar either.
  const win32::MainWindow window(::GetModuleHandleW(nullptr), nullptr, win32::DpiCalls{});
  const auto scale = [dpi](int v) { return ::MulDiv(v, dpi, 96); };
  RECT client{};
  ::GetClientRect(window.Handle(), &client);
  EXPECT_EQ(client.right, scale(kClientWidth));
  EXPECT_EQ(client.bottom, scale(kClientHeight));
  // Bounds come back in 96-dpi units.
  const ControlLayout& update = LayoutOf(Control::btPGMLoad);
  // Bounds undoes the scaling: at 120 dpi a width of 80 takes 100 pixels on screen and is reported
  // as 80 again, so the layout's own numbers are expected here.
  const Rect r = window.Bounds(Control::btPGMLoad);
  EXPECT_EQ(r.left, update.left);
  EXPECT_EQ(r.top, update.top);
  EXPECT_EQ(r.width, update.width);
  EXPECT_EQ(r.height, update.height);
}

}  // namespace
}  // namespace velkor::testing
