#include "Dpi.hpp"

namespace velkor::win32 {

namespace {

template <typename Call>
Call Lookup(HMODULE module, const char* name) {
  if (module == nullptr) return nullptr;
  // Through void (*)(), which converts to any function pointer type.
  return reinterpret_cast<Call>(reinterpret_cast<void (*)()>(::GetProcAddress(module, name)));
}

}  // namespace

DpiCalls DpiCalls::OfSystem() {
  HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
  DpiCalls calls;
  calls.getDpiForWindow = Lookup<GetDpiForWindowCall>(user32, "GetDpiForWindow");
  calls.adjustWindowRectExForDpi =
      Lookup<AdjustWindowRectExForDpiCall>(user32, "AdjustWindowRectExForDpi");
  return calls;
}

UINT WindowDpi(HWND window, const DpiCalls& calls) {
  if (calls.getDpiForWindow != nullptr) {
    const UINT dpi = calls.getDpiForWindow(window);
    if (dpi != 0) return dpi;
  }
  // The screen's dpi, as a program aware of the system's dpi sees it.
  HDC screen = ::GetDC(nullptr);
  const int dpi = screen != nullptr ? ::GetDeviceCaps(screen, LOGPIXELSX) : 0;
  if (screen != nullptr) ::ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : USER_DEFAULT_SCREEN_DPI;
}

void FrameAroundClient(RECT& rect, DWORD style, DWORD exStyle, UINT dpi, const DpiCalls& calls) {
  if (calls.adjustWindowRectExForDpi != nullptr) {
    calls.adjustWindowRectExForDpi(&rect, style, FALSE, exStyle, dpi);
  } else {
    // The frame's metrics at the system's dpi.
    ::AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  }
}

}  // namespace velkor::win32
