// The window's dpi. GetDpiForWindow and AdjustWindowRectExForDpi came with
// Windows 10 1607: they are looked up at run time, and where they are
// missing the window takes the screen's dpi.
#pragma once

#include "Win32.hpp"

namespace velkor::win32 {

struct DpiCalls {
  using GetDpiForWindowCall = UINT(WINAPI*)(HWND);
  using AdjustWindowRectExForDpiCall = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
  GetDpiForWindowCall getDpiForWindow = nullptr;
  AdjustWindowRectExForDpiCall adjustWindowRectExForDpi = nullptr;

  // Those of this system's user32, where it has them.
  static DpiCalls OfSystem();
};

UINT WindowDpi(HWND window, const DpiCalls& calls);
// Grows a client rectangle to the window's frame at `dpi`.
void FrameAroundClient(RECT& rect, DWORD style, DWORD exStyle, UINT dpi, const DpiCalls& calls);

}  // namespace velkor::win32
