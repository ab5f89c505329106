// Which port a command talks to, read once from the operator's text and
// handed to the platform as a value, and why the platform could not open it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// A COM number (path empty), or a device path (number 0) taken byte for
// byte. The platform decides what a COM number names.
struct PortId {
  std::int64_t number = 0;
  std::string path;

  bool IsPath() const { return !path.empty(); }
  // "COM7", or the path itself.
  std::string Name() const;
  bool operator==(const PortId&) const = default;
};

// The window's port box: the first three characters are dropped whatever
// they are and the rest read as a decimal integer (leading blanks and a
// sign allowed), so "COM12" and "xyz12" are COM12. A text beginning with "/"
// is a device path. Nothing when the rest is not an integer.
std::optional<PortId> PortFromWindowText(std::string_view text);

// A port named on the command line: "COMn" (any case, n from 1 to 255 in
// decimal without blanks, sign or leading zeros), or a device path (any text
// with a "/"). Nothing for anything else, which is a usage error.
std::optional<PortId> PortFromCommandLine(std::string_view text);

// The operating system's reason for a failure: errno or GetLastError and its
// text. Code 0: no error.
struct OsError {
  int code = 0;
  std::string text;

  bool operator==(const OsError&) const = default;
};

}  // namespace velkor
