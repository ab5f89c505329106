/*
 * Copies text sequence by sequence and escapes what a terminal should not receive raw. Utf8Length
 * sizes the sequence at each position, and its 0 makes Printable escape one byte.
 */
#include "Printable.hpp"

#include <cstdio>

namespace velkor::cli {

namespace {

// How many bytes the well-formed UTF-8 sequence at `i` takes, 0 when it is not one.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong ones, and leads
  // from 0xF5 lie beyond Unicode. 0xE2 gives 3, 0xF0 gives 3 + 1 = 4.
  const std::size_t length = lead < 0x80   ? 1
                             : lead < 0xC2 ? 0
                             : lead < 0xE0 ? 2
                             : lead < 0xF5 ? 3 + (lead >= 0xF0)
                                           : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string Printable(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = Utf8Length(text, i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (length == 0 || byte < 0x20 || byte == 0x7F) {
      // Backslash, x, two digits and the closing null.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      shown += escaped;
      // One byte only, so a valid character after a broken lead survives: C3 41 becomes \xC3A.
      ++i;
    } else {
      shown.append(text.substr(i, length));
      i += length;
    }
  }
  return shown;
}

}  // namespace velkor::cli
