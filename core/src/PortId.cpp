/*
 * Converts between text and a port, which is either a path or a COM number. Text from the window
 * is read loosely, skipping its first three characters whatever they are; the command line must
 * spell out com and a number.
 */
#include "velkor/PortId.hpp"

#include <algorithm>

#include "velkor/Errors.hpp"
#include "velkor/Text.hpp"

namespace velkor {

std::string PortId::Name() const { return IsPath() ? path : "COM" + std::to_string(number); }

std::optional<PortId> PortFromWindowText(std::string_view text) {
  if (text.starts_with('/')) return PortId{0, std::string(text)};
  const std::u32string chars = Utf8ToCodePoints(text);
  try {
    // Cutting by code point keeps a multi-byte character whole. Text of three characters or fewer
    // leaves nothing to parse, which StrToInt rejects.
    return PortId{StrToInt(CodePointsToUtf8(chars.substr(std::min<std::size_t>(3, chars.size())))),
                  {}};
  } catch (const ConvertError&) {
    return std::nullopt;
  }
}

std::optional<PortId> PortFromCommandLine(std::string_view text) {
  if (text.find('/') != std::string_view::npos) return PortId{0, std::string(text)};
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (text.size() < 4 || text.size() > 6 || lower(text[0]) != 'c' || lower(text[1]) != 'o' ||
      lower(text[2]) != 'm' || text[3] == '0') {
    return std::nullopt;
  }
  std::int64_t n = 0;
  for (char c : text.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // The length limit allows three digits, so 256 to 999 are refused here.
  if (n > 255) return std::nullopt;
  return PortId{n, {}};
}

}  // namespace velkor
