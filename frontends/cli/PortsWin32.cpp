#include <string>

#include "Ports.hpp"
#include "velkor/platform.hpp"

namespace velkor::cli {

namespace {
// The system error codes an open of a COM name ends with.
constexpr int kInvalidFunction = 1;  // Wine, for a COM number with no device
constexpr int kFileNotFound = 2;
constexpr int kPathNotFound = 3;
constexpr int kAccessDenied = 5;  // another program holds it
constexpr int kSharingViolation = 32;
}  // namespace

ProbeResult ProbePort(const PortInfo& port) {
  OsError error;
  const THandle h = os::OpenPort(PortId{port.comNumber, {}}, error);
  if (h != INVALID_HANDLE_VALUE) {
    os::CloseHandle(h);
    return {true, "opens", 0, {}};
  }
  const int code = error.code;
  if (code == kAccessDenied || code == kSharingViolation) {
    return {false, "busy", code, "busy: in use by another program (" + error.text + ")"};
  }
  if (code == kFileNotFound || code == kPathNotFound) {
    return {false, "gone", code, "gone: the device is no longer there"};
  }
  return {false, "error", code, "does not open as a serial port: " + error.text};
}

std::string OpenFailureHint(const std::string&, int code) {
  switch (code) {
    case 0:
    case kInvalidFunction:
    case kFileNotFound:
    case kPathNotFound:
      return "no device answers to this COM number: run velkor-loader.exe ports to see which "
             "ports there are, or find the adapter's COM number in Device Manager under "
             "\"Ports (COM & LPT)\"";
    case kAccessDenied:
    case kSharingViolation:
      return "another program has the port open";
    default:
      return "";
  }
}

// Windows keeps no latency timer where a program can read it.
std::string LatencyNoteForDevice(const std::string&) { return {}; }

std::optional<std::string> UsbSerialOfDevice(const std::string& devicePath) {
  for (const PortInfo& port : os::ListPorts()) {
    if (port.devicePath == devicePath && !port.serial.empty()) return port.serial;
  }
  return std::nullopt;
}

}  // namespace velkor::cli
