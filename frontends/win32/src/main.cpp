// VelkorLoader.exe: start-up and the event loop of the one window.
#include <exception>

#include "MainWindow.hpp"
#include "Utf16.hpp"
#include "velkor/Form.hpp"

#include <commctrl.h>
#include <objbase.h>

namespace {

// The taskbar's progress is a COM object of the shell.
class ComApartment {
 public:
  // S_FALSE, for a thread already initialised, counts as success and needs its CoUninitialize too.
  ComApartment() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComApartment() {
    if (ok_) ::CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  bool ok_;
};

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
  INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);
  // Declared before the window, so it is destroyed after it and the taskbar object is released
  // while COM is still up.
  const ComApartment com;
  try {
    velkor::win32::MainWindow window(instance);
    window.Show(showCommand);
    MSG msg;
    // Ends on WM_QUIT, which returns 0, and on an error, which returns -1.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
      // Lets Tab and Return work as in a dialog; once the window is destroyed, messages are
      // dispatched directly.
      if (window.Handle() == nullptr || !::IsDialogMessageW(window.Handle(), &msg)) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
      }
    }
    return static_cast<int>(msg.wParam);
  } catch (const std::exception& e) {
    ::MessageBoxW(nullptr, velkor::win32::Widen(e.what()).c_str(),
                  velkor::win32::Widen(velkor::kApplicationTitle).c_str(), MB_OK | MB_ICONERROR);
    return 1;
  }
}
