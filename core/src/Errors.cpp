/*
 * Parses decimal and hexadecimal text into int and builds the messages of the loader's exceptions.
 * Both parsers either use the whole text or throw ConvertError quoting it, so a caller never gets
 * a partial value.
 */
#include "velkor/Errors.hpp"

#include <cstdint>
#include <limits>

namespace velkor {

ConvertError::ConvertError(std::string_view text)
    : LoaderError(std::string("'").append(text).append("' is not a valid integer value")) {}

ReadBeyondEndError::ReadBeyondEndError() : FileError("Read beyond end of file") {}

Cancelled::Cancelled(bool transferStarted)
    : LoaderError(transferStarted ? "The update was interrupted." : "Interrupted."),
      transferStarted_(transferStarted) {}

int StrToInt(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) throw ConvertError(text);
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') throw ConvertError(text);
    value = value * 10 + (c - '0');
    // Tested at each digit, so long input cannot overflow the 64-bit value. One past the int
    // maximum is let through because the sign is not applied yet: 2147483648 is valid only after a
    // minus, and the check after the negation settles that.
    if (value > std::int64_t{std::numeric_limits<int>::max()} + 1) throw ConvertError(text);
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int>::max()) throw ConvertError(text);
  return static_cast<int>(value);
}

int HexStrToInt(std::string_view digits) {
  const std::string shown = std::string("$").append(digits);
  if (digits.empty() || digits.size() > 8) throw ConvertError(shown);
  std::uint32_t value = 0;
  for (char c : digits) {
    int nibble;
    if (c >= '0' && c <= '9') {
      nibble = c - '0';
    } else if (c >= 'A' && c <= 'F') {
      nibble = c - 'A' + 10;
    } else if (c >= 'a' && c <= 'f') {
      nibble = c - 'a' + 10;
    } else {
      throw ConvertError(shown);
    }
    value = (value << 4) | static_cast<std::uint32_t>(nibble);
  }
  // Eight digits fill all 32 bits, so "FFFFFFFF" comes back as -1 instead of being refused.
  return static_cast<int>(value);
}

}  // namespace velkor
