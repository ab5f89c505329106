/*
 * Drives a GUI program from a second process, with window messages and, for one kind of double
 * click, with real mouse input. The constructor starts the program and waits for its window; the
 * other methods use the process and window handles it stored, and the destructor closes dialogs,
 * then the window, then the handles. Lookups share one enumeration filtered by process, class and
 * caption, and waits on windows share one polling function. A sent message returns once the target
 * has handled it, a posted one at once, so its effect has to be waited for.
 */
#include "Driver.hpp"

#include <stdexcept>
#include <vector>

#include "velkor/win32/WindowIds.hpp"

namespace velkor::testing {

namespace {

struct Search {
  DWORD pid;
  const wchar_t* className;
  const wchar_t* caption;
  HWND found;
};

// TRUE keeps EnumWindows going and FALSE stops it at the first match, so the answer travels in
// Search::found. Hidden windows are passed over: a window counts only once it is shown.
BOOL CALLBACK Match(HWND h, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(h, &pid);
  if (pid != s->pid || !::IsWindowVisible(h) || ClassName(h) != s->className) return TRUE;
  if (s->caption != nullptr && Text(h) != s->caption) return TRUE;
  s->found = h;
  return FALSE;
}

HWND FindTopLevel(DWORD pid, const wchar_t* className, const wchar_t* caption) {
  Search s{pid, className, caption, nullptr};
  ::EnumWindows(&Match, reinterpret_cast<LPARAM>(&s));
  return s.found;
}

}  // namespace

bool WaitFor(const std::function<bool()>& done, DWORD ms) {
  const ULONGLONG end = ::GetTickCount64() + ms;
  while (!done()) {
    // One more poll after the deadline, so a condition that came true during the last sleep still
    // counts. `done` therefore runs at least once, even with ms 0.
    if (::GetTickCount64() > end) return done();
    ::Sleep(10);
  }
  return true;
}

std::wstring Text(HWND h) {
  // GetWindowTextW would read another process's caption store, not the
  // control's own text.
  std::vector<wchar_t> buf(4096, L'\0');
  // The size passed includes the terminating null, so at most 4095 characters come back and longer
  // text is cut.
  const LRESULT n = ::SendMessageW(h, WM_GETTEXT, buf.size(), reinterpret_cast<LPARAM>(buf.data()));
  return std::wstring(buf.data(), static_cast<std::size_t>(n > 0 ? n : 0));
}

std::wstring ClassName(HWND h) {
  wchar_t buf[256] = {};
  const int n = ::GetClassNameW(h, buf, 256);
  return std::wstring(buf, static_cast<std::size_t>(n > 0 ? n : 0));
}

std::wstring DosPath(const std::string& path) {
  // Widens byte by byte, which holds for ASCII paths. "/tmp/a" becomes "Z:\tmp\a"; a path without
  // a leading slash is returned as it is.
  std::wstring out(path.begin(), path.end());
  if (!out.empty() && out[0] == L'/') {
    for (wchar_t& c : out) {
      if (c == L'/') c = L'\\';
    }
    out = L"Z:" + out;
  }
  return out;
}

Loader::Loader() {
  // CreateProcessW may write into its command line, hence a mutable string; the quotes keep a path
  // with spaces in one piece.
  std::wstring command = L"\"" + DosPath(VELKOR_LOADER_EXE) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &process_)) {
    throw std::runtime_error("VelkorLoader.exe did not start");
  }
  WaitFor([this] {
    window_ = FindTopLevel(process_.dwProcessId, win32::kWindowClass, nullptr);
    return window_ != nullptr;
  });
  // A constructor that throws gets no destructor call, so the process and both handles have to be
  // released here.
  if (window_ == nullptr) {
    ::TerminateProcess(process_.hProcess, 1);
    ::CloseHandle(process_.hThread);
    ::CloseHandle(process_.hProcess);
    throw std::runtime_error("the window of VelkorLoader.exe did not appear");
  }
}

Loader::~Loader() {
  // Close every box first, then the window; a program that does not end is
  // stopped.
  for (HWND d = Dialog(nullptr); d != nullptr; d = Dialog(nullptr)) {
    // IDCANCEL goes first, IDOK is for a box that does not react to it. Each try may take 5
    // seconds; when both fail the loop ends, or it would find the same dialog forever.
    if (!Dismiss(d, IDCANCEL) && !Dismiss(d, IDOK)) break;
  }
  if (::IsWindow(window_)) ::PostMessageW(window_, WM_CLOSE, 0, 0);
  if (!WaitExit(20000)) {
    ::TerminateProcess(process_.hProcess, 1);
    ::WaitForSingleObject(process_.hProcess, 5000);
  }
  ::CloseHandle(process_.hThread);
  ::CloseHandle(process_.hProcess);
}

HWND Loader::Item(Control c) const { return ::GetDlgItem(window_, win32::ControlId(c)); }

bool Loader::WaitExit(DWORD ms) {
  return ::WaitForSingleObject(process_.hProcess, ms) == WAIT_OBJECT_0;
}

HWND Loader::Dialog(const wchar_t* caption) const {
  return FindTopLevel(process_.dwProcessId, L"#32770", caption);
}

HWND Loader::WaitDialog(const wchar_t* caption, DWORD ms) const {
  HWND found = nullptr;
  WaitFor(
      [&] {
        found = Dialog(caption);
        return found != nullptr;
      },
      ms);
  return found;
}

std::wstring Loader::MessageText(HWND box) {
  // The message box keeps its text in the static with id 0xFFFF.
  return Text(::GetDlgItem(box, 0xFFFF));
}

bool Loader::Dismiss(HWND dialog, int button) {
  ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED), 0);
  // A hidden dialog counts as gone too, matching Dialog(), which finds only visible ones.
  return WaitFor([dialog] { return !::IsWindow(dialog) || !::IsWindowVisible(dialog); }, 5000);
}

void Loader::SetText(Control c, const std::wstring& text) const {
  ::SendMessageW(Item(c), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

void Loader::Click(Control c) const { ::SendMessageW(Item(c), BM_CLICK, 0, 0); }

void Loader::PostClick(Control c) const { ::PostMessageW(Item(c), BM_CLICK, 0, 0); }

void Loader::DoubleClick(int x, int y) const {
  ::SendMessageW(window_, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(x, y));
}

void Loader::MouseDoubleClick(int x, int y) const {
  POINT p{x, y};
  ::ClientToScreen(window_, &p);
  // Every event carries its own place: SendInput only queues them, so the
  // cursor may have moved on before they are handled.
  const LONG dx = ::MulDiv(p.x, 65535, ::GetSystemMetrics(SM_CXSCREEN) - 1);
  // Absolute mouse coordinates run from 0 to 65535 across the primary screen: at a height of 1080,
  // y 0 gives 0 and y 1079 gives 65535.
  const LONG dy = ::MulDiv(p.y, 65535, ::GetSystemMetrics(SM_CYSCREEN) - 1);
  INPUT clicks[4] = {};
  // Even entries press and odd ones release: down, up, down, up, in one SendInput call so that no
  // other input falls between them.
  for (int i = 0; i < 4; ++i) {
    clicks[i].type = INPUT_MOUSE;
    clicks[i].mi.dx = dx;
    clicks[i].mi.dy = dy;
    clicks[i].mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_ABSOLUTE |
                           (i % 2 == 0 ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP);
  }
  ::SendInput(4, clicks, sizeof(INPUT));
  // The next clicks must not pair with these.
  ::Sleep(::GetDoubleClickTime() + 100);
}

void Loader::PostAlt(wchar_t key) const {
  // Bit 29: the Alt key is down.
  ::PostMessageW(window_, WM_SYSCHAR, key, 1 << 29);
}

HWND Loader::Focus() const {
  GUITHREADINFO info{};
  info.cbSize = sizeof(info);
  if (!::GetGUIThreadInfo(process_.dwThreadId, &info)) return nullptr;
  return info.hwndFocus;
}

bool Loader::PressKey(WORD vk) const {
  HWND focus = Focus();
  if (focus == nullptr) return false;
  // The scan code belongs in bits 16 to 23 of lParam: Tab, scan code 0x0F, is pressed with
  // 0x000F0001.
  const auto scan = static_cast<LPARAM>(::MapVirtualKeyW(vk, MAPVK_VK_TO_VSC)) << 16;
  // Repeat count 1; the release also carries "was down" and "going up".
  ::PostMessageW(focus, WM_KEYDOWN, vk, scan | 1);
  ::PostMessageW(focus, WM_KEYUP, vk, scan | 1 | (LPARAM{3} << 30));
  return true;
}

bool Loader::Checked(Control c) const {
  return ::SendMessageW(Item(c), BM_GETCHECK, 0, 0) == BST_CHECKED;
}

}  // namespace velkor::testing
