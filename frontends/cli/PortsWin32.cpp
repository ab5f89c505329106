#include <string>

#include "Ports.hpp"
#include "velkor/ComPort.hpp"
#include "velkor/Win32Ports.hpp"
#include "velkor/platform.hpp"
// After velkor/platform.hpp, whose names its macros would rewrite.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

namespace velkor::cli {

std::vector<PortInfo> SystemPorts() { return win32::ListComPorts(); }

ProbeResult ProbePort(const PortInfo& port) {
  const THandle h = os::CreateFileW(ComDevicePath(port.comNumber));
  if (h != INVALID_HANDLE_VALUE) {
    os::CloseHandle(h);
    return {};
  }
  const DWORD error = GetLastError();
  if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
    return {false, "busy", static_cast<int>(error), "busy: in use by another program"};
  }
  if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    return {false, "gone", static_cast<int>(error), "gone: the device is no longer there"};
  }
  return {false, "error", static_cast<int>(error),
          "does not open as a serial port (error " + std::to_string(error) + ")"};
}

// Windows keeps no latency timer where a program can read it.
std::string LatencyNoteForDevice(const std::string&) { return {}; }

}  // namespace velkor::cli
