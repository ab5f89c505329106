#include "PortArgument.hpp"

#include <filesystem>

#include "velkor/PortId.hpp"

namespace velkor::cli {

std::optional<std::string> PortFromArgument(std::string_view text, std::string& error) {
  const std::optional<PortId> port = PortFromCommandLine(text);
  if (!port) {
    error = "not a port: '" + std::string(text) +
            "' (use COM1 to COM255, a device path, usb:VID:PID[:SERIAL] or serial:SERIAL)";
    return std::nullopt;
  }
  if (!port->IsPath()) return port->Name();
  // The port box reads a device path only from its leading "/".
  if (port->path.front() == '/') return port->path;
  return std::filesystem::absolute(std::filesystem::path(port->path)).generic_string();
}

}  // namespace velkor::cli
