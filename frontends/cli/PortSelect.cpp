/*
 * Resolves a port text that names a USB identity to a single port name, or to an error text for
 * the operator. The prefix decides the path: "usb:" goes through ParseUsb and "serial:" is taken
 * apart in SelectPort, and both fill a Wanted, which Matches then holds against each listed port.
 * Just one match gives a port; none or several give an error that lists candidates. Text without
 * either prefix passes through unchanged and unchecked.
 */
#include "PortSelect.hpp"

#include <algorithm>
#include <cctype>
#include <optional>

#include "Ports.hpp"

namespace velkor::cli {

namespace {

constexpr std::string_view kUsb = "usb:";
constexpr std::string_view kSerial = "serial:";

// What an identity form asks for. An empty field sets no condition, so "serial:" leaves both ids
// empty and "usb:0403:6001" leaves the serial empty.
struct Wanted {
  std::optional<std::uint16_t> vendorId;
  std::optional<std::uint16_t> productId;
  std::optional<std::string> serial;
};

// The identity forms' prefixes are read in any case, as "COM" is.
bool HasPrefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char c) {
           // Only the typed character is lowered, so a prefix constant must itself be lower case.
           // The cast matters because std::tolower is undefined for negative char values.
           return p == std::tolower(static_cast<unsigned char>(c));
         });
}

std::optional<std::uint16_t> HexId(std::string_view text) {
  // The exact length and digit test lets std::stoul neither throw nor exceed 16 bits, and it
  // refuses signs and "0x", which stoul would accept.
  if (text.size() != 4 ||
      !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); })) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoul(std::string(text), nullptr, 16));
}

// "VID:PID" or "VID:PID:SERIAL"; the serial is the rest, colons and all.
std::optional<Wanted> ParseUsb(std::string_view ids) {
  const auto colon = ids.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view rest = ids.substr(colon + 1);
  const auto second = rest.find(':');
  // Without a second colon, substr(0, npos) takes the whole rest as the product id.
  // "0403:6001:A:B" gives 0x0403, 0x6001 and the serial "A:B".
  Wanted wanted{HexId(ids.substr(0, colon)), HexId(rest.substr(0, second)), std::nullopt};
  if (!wanted.vendorId || !wanted.productId) return std::nullopt;
  if (second != std::string_view::npos) {
    wanted.serial = std::string(rest.substr(second + 1));
    // A trailing colon is an error, not a wish for any serial.
    if (wanted.serial->empty()) return std::nullopt;
  }
  return wanted;
}

// A serial matches as the device gives it or as the listing shows it.
bool SerialMatches(const PortInfo& port, const std::string& serial) {
  return !port.serial.empty() && (port.serial == serial || Printable(port.serial) == serial);
}

bool Matches(const PortInfo& port, const Wanted& wanted) {
  if (!port.IsUsb()) return false;
  if (wanted.vendorId && port.vendorId != wanted.vendorId) return false;
  if (wanted.productId && port.productId != wanted.productId) return false;
  return !wanted.serial || SerialMatches(port, *wanted.serial);
}

std::string MatchList(const std::vector<const PortInfo*>& matches) {
  std::string list;
  for (const PortInfo* port : matches) list += "\n  " + PortLine(*port);
  return list;
}

}  // namespace

PortSelection SelectPort(const std::string& text, const std::vector<PortInfo>& ports) {
  std::optional<Wanted> wanted;
  if (HasPrefix(text, kUsb)) {
    wanted = ParseUsb(std::string_view(text).substr(kUsb.size()));
    if (!wanted) {
      return {{},
              text + ": a USB id is usb:VID:PID or usb:VID:PID:SERIAL, " +
                  "VID and PID four hex digits each (usb:0403:6001)"};
    }
  } else if (HasPrefix(text, kSerial)) {
    wanted = Wanted{std::nullopt, std::nullopt, text.substr(kSerial.size())};
    if (wanted->serial->empty()) return {{}, text + " needs the serial number after it"};
  } else {
    return {text, {}};
  }

  // The pointers refer into `ports` and are used only before this call returns.
  std::vector<const PortInfo*> matches;
  for (const PortInfo& port : ports) {
    if (Matches(port, *wanted)) matches.push_back(&port);
  }
  if (matches.size() == 1) return {PortName(*matches.front()), {}};
  if (matches.empty()) {
    std::vector<const PortInfo*> usb;
    for (const PortInfo& port : ports) {
      if (port.IsUsb()) usb.push_back(&port);
    }
    return {{},
            text + ": no port matches" +
                (usb.empty() ? std::string("; no USB serial port is plugged in")
                             : "; the USB serial ports are:" + MatchList(usb))};
  }
  // Two adapters of one model share VID and PID, so this is reached easily. A device path has
  // neither prefix and so comes back as typed.
  return {{},
          text + ": " + std::to_string(matches.size()) +
              " ports match; name one by its device path:" + MatchList(matches)};
}

PortSelection SelectPort(const std::string& text) {
  // The same prefix test stands in the other overload; a new identity form has to be added to
  // both.
  if (!HasPrefix(text, kUsb) && !HasPrefix(text, kSerial)) return {text, {}};
  return SelectPort(text, os::ListPorts());
}

}  // namespace velkor::cli
