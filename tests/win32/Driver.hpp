// Drives VelkorLoader.exe from outside: starts it, finds its window and
// controls, sends them their own messages and finds its dialogs.
#pragma once

#include <functional>
#include <string>

#include "velkor/OperatorSurface.hpp"

#include "TestWindows.hpp"

namespace velkor::testing {

// Polls until `done` holds or `ms` pass; the result of the last poll.
bool WaitFor(const std::function<bool()>& done, DWORD ms = 15000);

std::wstring Text(HWND h);
std::wstring ClassName(HWND h);
// A path as Wine shows it to Windows programs.
std::wstring DosPath(const std::string& unixOrDosPath);

class Loader {
 public:
  Loader();
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  HWND Window() const { return window_; }
  HWND Item(Control c) const;
  DWORD ProcessId() const { return process_.dwProcessId; }
  // True once the process has ended within `ms`.
  bool WaitExit(DWORD ms);

  // A visible dialog of the program (class #32770) with this caption, or
  // any caption for nullptr; nullptr when there is none.
  HWND Dialog(const wchar_t* caption) const;
  HWND WaitDialog(const wchar_t* caption, DWORD ms = 15000) const;
  // The message text of a message box.
  static std::wstring MessageText(HWND box);
  // Presses a dialog button (IDOK, IDCANCEL) and waits until it is gone.
  static bool Dismiss(HWND dialog, int button);

  // Sends the text through WM_SETTEXT, as typing it in one go would.
  void SetText(Control c, const std::wstring& text) const;
  // Synchronous click for handlers that return at once.
  void Click(Control c) const;
  // Posted click for handlers that run a command or a modal dialog.
  void PostClick(Control c) const;
  void DoubleClick(int x, int y) const;
  // Two real clicks of the left button at client point (x, y): the system
  // decides which window gets them.
  void MouseDoubleClick(int x, int y) const;
  // Alt + key through the program's own message loop.
  void PostAlt(wchar_t key) const;
  // The control with the keyboard focus, as the system knows it; nullptr
  // when the program's window thread has none.
  HWND Focus() const;
  // A key pressed and released where the keyboard focus is, as typing it
  // would; false when nothing has the focus.
  bool PressKey(WORD vk) const;
  bool Checked(Control c) const;

 private:
  PROCESS_INFORMATION process_{};
  HWND window_ = nullptr;
};

}  // namespace velkor::testing
