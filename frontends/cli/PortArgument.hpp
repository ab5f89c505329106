// The port a command line names: one port or none, never a guess. Read
// before anything is opened, so a text that names no port is a usage error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::cli {

// "COMn" for COM1 to COM255 in any case, or a device path (any text with a
// "/"); the identity forms "usb:..." and "serial:..." are resolved to one of
// these first (PortSelect.hpp). Nothing, with the reason in `error`, for
// anything else. The result is the text the loader's port box is given.
std::optional<std::string> PortFromArgument(std::string_view text, std::string& error);

}  // namespace velkor::cli
