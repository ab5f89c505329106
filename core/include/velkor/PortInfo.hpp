// What the system says about one serial port without opening it: where it
// is, what kind of device it is and, for a USB adapter, which one. Each
// platform fills it from its own device database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velkor {

enum class PortKind {
  UsbAdapter,   // a USB serial converter (FTDI, CP210x, PL2303, CH340 ...)
  CdcAcm,       // a USB device of the communications class (ttyACM, usbser)
  BuiltinUart,  // a UART of the machine itself
  Link,         // an operator's comN link to a device the system knows nothing of
  Unknown,
};

// "usb", "cdc-acm", "uart", "link", "unknown": the JSON names.
constexpr const char* PortKindName(PortKind kind) {
  switch (kind) {
    case PortKind::UsbAdapter:
      return "usb";
    case PortKind::CdcAcm:
      return "cdc-acm";
    case PortKind::BuiltinUart:
      return "uart";
    case PortKind::Link:
      return "link";
    case PortKind::Unknown:
      break;
  }
  return "unknown";
}

struct PortInfo {
  std::int64_t comNumber = 0;  // 0: no COM number
  std::string devicePath;      // "/dev/ttyUSB0", "\\.\COM7"
  bool fromLink = false;       // named by an operator's comN link
  PortKind kind = PortKind::Unknown;
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  // The device's own texts, byte for byte; empty when it has none.
  std::string manufacturer;
  std::string product;
  std::string serial;
  std::optional<int> interfaceNumber;  // of a USB device with several ports
  std::string description;             // the system's name for it ("USB Serial Port (COM7)")
  std::string stablePath;              // a path that survives re-plugging (/dev/serial/by-id/...)
  std::string driver;
  std::optional<int> latencyTimerMs;  // an FTDI adapter's receive latency
  std::string latencyTimerFile;       // where root can change it

  bool IsUsb() const { return kind == PortKind::UsbAdapter || kind == PortKind::CdcAcm; }
};

}  // namespace velkor
