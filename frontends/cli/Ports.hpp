// The `ports` command: every serial port the system knows, with the kind of
// device and the USB identity of an adapter, without opening any; with
// --probe, also whether each opens now. The listing is the platform's
// (os::ListPorts), the probe per platform (PortsPosix.cpp, PortsWin32.cpp);
// the printing is shared.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Printable.hpp"
#include "velkor/PortInfo.hpp"
#include "velkor/platform.hpp"

namespace velkor::cli {

// Writes the listing to `out`; returns the exit status. With `rows`, for
// `ports --json`, each port is one object appended there instead, and `out`
// gets only the warnings. With `probe`, each port is also opened briefly.
int ListPorts(std::FILE* out, nlohmann::ordered_json* rows, bool probe = false);

struct ProbeResult {
  bool opened = false;
  const char* state = "";  // "opens", "busy", "permission", "gone" or "error"
  int code = 0;            // errno or GetLastError, 0 when it opened
  std::string reason;      // why not, and what to do about it
};
// Opens the port through the platform as a command would, and closes it.
ProbeResult ProbePort(const PortInfo& port);
// What to do about a port that did not open with the OS error `code`
// (errno or GetLastError): "" when there is nothing to add.
std::string OpenFailureHint(const std::string& devicePath, int code);

// The scan filter of --usb-only: a COM number is tried only when it names a
// USB adapter or a CDC-ACM device now.
std::function<bool(std::int64_t)> UsbOnlyScanFilter();

// A warning for an FTDI adapter whose latency timer holds back every reply
// for more than 1 ms, with the command that lowers it; with `evenWhenLow`,
// a line with the timer's value otherwise. "" when the timer is not readable.
std::string LatencyNote(const PortInfo& port, bool evenWhenLow = false);
// The USB serial number of the adapter at `devicePath`, for the result and
// the record of a command; nothing for a port that is not a USB adapter.
std::optional<std::string> UsbSerialOfDevice(const std::string& devicePath);
// For verbose output once a command has opened `devicePath`: the timer's
// value, or the warning. "" where the platform cannot tell.
std::string LatencyNoteForDevice(const std::string& devicePath);

// "USB adapter", "built-in UART", ...
const char* KindText(PortKind kind);
// "COM7", or the device path of a port without a COM number.
std::string PortName(const PortInfo& port);
// One port as one line of the listing.
std::string PortLine(const PortInfo& port);

}  // namespace velkor::cli
