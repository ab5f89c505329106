#include "PortArgument.hpp"

#include <filesystem>

namespace velkor::cli {

namespace {

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char c = text[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != prefix[i]) return false;
  }
  return true;
}

// n from 1 to 255, decimal digits only, no leading zero.
std::optional<int> ComNumber(std::string_view digits) {
  if (digits.empty() || digits.size() > 3 || digits[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n <= 255 ? std::optional(n) : std::nullopt;
}

}  // namespace

std::optional<std::string> PortFromArgument(std::string_view text, std::string& error) {
  if (text.find('/') != std::string_view::npos) {
    // The port box reads a device path only from its leading "/".
    if (text.front() == '/') return std::string(text);
    return std::filesystem::absolute(std::filesystem::path(text)).generic_string();
  }
  if (StartsWithNoCase(text, "usb:") || StartsWithNoCase(text, "serial:")) {
    // Resolved by the USB identity of the ports listing once it names ports
    // by identity; until then no identity names a port.
    error = "no port has the identity " + std::string(text);
    return std::nullopt;
  }
  if (StartsWithNoCase(text, "com")) {
    if (const auto n = ComNumber(text.substr(3))) return "COM" + std::to_string(*n);
  }
  error = "not a port: '" + std::string(text) +
          "' (use COM1 to COM255, a device path, usb:... or serial:...)";
  return std::nullopt;
}

}  // namespace velkor::cli
