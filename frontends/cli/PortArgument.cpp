#include "PortArgument.hpp"

#include <filesystem>

#include "velkor/PortId.hpp"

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

}  // namespace

std::optional<std::string> PortFromArgument(std::string_view text, std::string& error) {
  if (StartsWithNoCase(text, "usb:") || StartsWithNoCase(text, "serial:")) {
    // Call point for the ports listing's USB identities: until it resolves
    // them, no identity names a port.
    error = "no port has the identity " + std::string(text);
    return std::nullopt;
  }
  const std::optional<PortId> port = PortFromCommandLine(text);
  if (!port) {
    error = "not a port: '" + std::string(text) +
            "' (use COM1 to COM255, a device path, usb:... or serial:...)";
    return std::nullopt;
  }
  if (!port->IsPath()) return port->Name();
  // The port box reads a device path only from its leading "/".
  if (port->path.front() == '/') return port->path;
  return std::filesystem::absolute(std::filesystem::path(port->path)).generic_string();
}

}  // namespace velkor::cli
