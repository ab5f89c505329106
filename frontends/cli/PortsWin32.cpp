#include <string>

#include "Ports.hpp"
#include "velkor/ComPort.hpp"
#include "velkor/Win32Ports.hpp"
#include "velkor/platform.hpp"

namespace velkor::cli {

namespace {
// The system error codes an open of a COM name ends with.
constexpr std::uint32_t kFileNotFound = 2;
constexpr std::uint32_t kPathNotFound = 3;
constexpr std::uint32_t kAccessDenied = 5;  // another program holds it
constexpr std::uint32_t kSharingViolation = 32;
}  // namespace

std::vector<PortInfo> SystemPorts() { return win32::ListComPorts(); }

ProbeResult ProbePort(const PortInfo& port) {
  const THandle h = os::CreateFileW(ComDevicePath(port.comNumber));
  if (h != INVALID_HANDLE_VALUE) {
    os::CloseHandle(h);
    return {true, "opens", 0, {}};
  }
  const std::uint32_t error = win32::LastErrorCode();
  const int code = static_cast<int>(error);
  if (error == kAccessDenied || error == kSharingViolation) {
    return {false, "busy", code, "busy: in use by another program"};
  }
  if (error == kFileNotFound || error == kPathNotFound) {
    return {false, "gone", code, "gone: the device is no longer there"};
  }
  return {false, "error", code,
          "does not open as a serial port (error " + std::to_string(error) + ")"};
}

// Windows keeps no latency timer where a program can read it.
std::string LatencyNoteForDevice(const std::string&) { return {}; }

}  // namespace velkor::cli
