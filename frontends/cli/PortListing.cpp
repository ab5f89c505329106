// The listing of `ports` as text or as JSON rows, the same on every platform.
#include <cstdio>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "Console.hpp"
#include "ExitStatusHelp.hpp"
#include "Ports.hpp"

namespace velkor::cli {

namespace {

using json = nlohmann::ordered_json;

constexpr int kLowestLatencyMs = 1;

// Five bytes hold four digits and the terminator, enough for any 16-bit value; leading zeros are
// kept, so 0x403 becomes "0403".
std::string Hex4(std::uint16_t id) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

// Pads but never cuts: a longer text keeps its full length and pushes the columns after it to the
// right.
std::string Padded(std::string text, std::size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text;
}

json TextOrNull(const std::string& text) { return text.empty() ? json() : json(Printable(text)); }

template <typename T>
json ValueOrNull(const std::optional<T>& value) {
  return value ? json(*value) : json();
}

// A null `probe` leaves the "probe" key out altogether, whereas unknown port fields stay present
// as null, so a reader can tell "not probed" from "not known".
json PortObject(const PortInfo& port, const ProbeResult* probe) {
  json o = {
      {"port", port.comNumber > 0 ? json("COM" + std::to_string(port.comNumber)) : json()},
      {"com_number", port.comNumber > 0 ? json(port.comNumber) : json()},
      {"device_path", TextOrNull(port.devicePath)},
      {"link", port.fromLink},
      {"kind", PortKindName(port.kind)},
      {"usb_vid", port.vendorId ? json(Hex4(*port.vendorId)) : json()},
      {"usb_pid", port.productId ? json(Hex4(*port.productId)) : json()},
      {"manufacturer", TextOrNull(port.manufacturer)},
      {"product", TextOrNull(port.product)},
      {"usb_serial", TextOrNull(port.serial)},
      {"interface", ValueOrNull(port.interfaceNumber)},
      {"description", TextOrNull(port.description)},
      {"stable_path", TextOrNull(port.stablePath)},
      {"driver", TextOrNull(port.driver)},
      {"latency_timer_ms", ValueOrNull(port.latencyTimerMs)},
  };
  if (probe != nullptr) {
    o["probe"] = {
        {"opened", probe->opened},
        {"state", probe->state},
        {"error", probe->opened ? json() : json{{"code", probe->code}, {"text", probe->reason}}}};
  }
  return o;
}

}  // namespace

const char* KindText(PortKind kind) {
  switch (kind) {
    case PortKind::UsbAdapter:
      return "USB adapter";
    case PortKind::CdcAcm:
      return "CDC-ACM";
    case PortKind::BuiltinUart:
      return "built-in UART";
    case PortKind::Link:
      return "link";
    case PortKind::Unknown:
      break;
  }
  return "unknown";
}

// A COM number gives the name only when the device path is empty or does not start with "/":
// number 3 with path "/dev/ttyUSB0" yields the path, and the same number with no path yields
// "COM3".
std::string PortName(const PortInfo& port) {
  if (port.comNumber > 0 && (port.devicePath.empty() || port.devicePath.front() != '/')) {
    return "COM" + std::to_string(port.comNumber);
  }
  return port.devicePath;
}

std::string PortLine(const PortInfo& port) {
  std::string line = Padded(port.comNumber > 0 ? "COM" + std::to_string(port.comNumber) : "-", 6) +
                     "  " +
                     Padded(Printable(port.devicePath) + (port.fromLink ? " (link)" : ""), 14) +
                     "  " + KindText(port.kind);
  if (port.vendorId) {
    line += "  " + Hex4(*port.vendorId) + ":" + (port.productId ? Hex4(*port.productId) : "????");
  }
  // Interface 0 is left out just like an unknown one; the JSON row still tells the two apart.
  if (port.interfaceNumber.value_or(0) > 0)
    line += "  interface " + std::to_string(*port.interfaceNumber);
  if (!port.serial.empty()) {
    const std::string serial = Printable(port.serial);
    line += "  serial " + (serial.find(' ') == std::string::npos ? serial : "\"" + serial + "\"");
  }
  // Manufacturer A, product B and description C give "A B, C"; a missing part takes its separator
  // with it, so B and C alone give "B, C".
  std::string names = port.manufacturer;
  if (!port.product.empty()) names += (names.empty() ? "" : " ") + port.product;
  if (!port.description.empty()) names += (names.empty() ? "" : ", ") + port.description;
  if (!names.empty()) line += "  " + Printable(names);
  if (!port.driver.empty()) line += "  driver " + Printable(port.driver);
  if (port.latencyTimerMs) line += "  latency " + std::to_string(*port.latencyTimerMs) + " ms";
  if (!port.stablePath.empty()) line += "  " + Printable(port.stablePath);
  return line;
}

// An empty return means there is nothing to report. A timer of 16 ms gives the note with the
// advice to lower it; 1 ms gives the bare value, and only if `evenWhenLow` is set.
std::string LatencyNote(const PortInfo& port, bool evenWhenLow) {
  if (!port.latencyTimerMs) return {};
  const bool high = *port.latencyTimerMs > kLowestLatencyMs;
  if (!high && !evenWhenLow) return {};
  const std::string name =
      port.comNumber > 0 ? "COM" + std::to_string(port.comNumber) : Printable(port.devicePath);
  std::string note =
      name + ": the FTDI latency timer is " + std::to_string(*port.latencyTimerMs) + " ms";
  if (high) {
    note += ", so every reply waits up to that long; lower it to 1 ms: echo 1 | sudo tee " +
            Printable(port.latencyTimerFile);
  }
  return note;
}

// The ports are listed once, here, and the set is copied into the returned function: a port
// plugged in later is turned down until a new filter is made.
std::function<bool(std::int64_t)> UsbOnlyScanFilter() {
  std::set<std::int64_t> usb;
  for (const PortInfo& port : os::ListPorts()) {
    if (port.IsUsb() && port.comNumber > 0) usb.insert(port.comNumber);
  }
  return [usb](std::int64_t n) { return usb.contains(n); };
}

int ListPorts(std::FILE* out, json* rows, bool probe) {
  const std::vector<PortInfo> ports = os::ListPorts();
  if (ports.empty() && rows == nullptr) std::fprintf(out, "No COM ports found.\n");
  std::vector<std::string> notes;
  for (const PortInfo& port : ports) {
    // An interrupt ends the list between ports: rows already given out stay, the collected notes
    // are dropped, and the signal number is added to the status, which is why the help lists a
    // different one for each signal.
    if (Interrupted()) return kInterrupted + InterruptSignal();
    ProbeResult result;
    if (probe) result = ProbePort(port);
    if (rows != nullptr) {
      rows->push_back(PortObject(port, probe ? &result : nullptr));
    } else {
      std::string line = PortLine(port);
      if (probe) line += "  " + (result.opened ? std::string("opens") : result.reason);
      std::fprintf(out, "%s\n", line.c_str());
    }
    // Notes wait until all ports are listed, so they do not break up the table. With `rows` given
    // they are the only thing written to `out`.
    if (std::string note = LatencyNote(port); !note.empty()) notes.push_back(std::move(note));
  }
  for (const std::string& note : notes) std::fprintf(out, "%s\n", note.c_str());
  std::fflush(out);
  return kOk;
}

}  // namespace velkor::cli
