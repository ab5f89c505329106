/*
 * Converts between Windows-1252, UTF-8 and UTF-16, with code points as the form in between.
 * Malformed UTF-8 raises no error: a byte that does not fit a sequence becomes a code point of the
 * same value, so decoding always reaches the end of the text.
 */
#include "velkor/Text.hpp"

#include <array>
#include <cstdint>

namespace velkor {

namespace {
// 0x80..0x9F of Windows-1252; 0 where the code page has no character.
constexpr std::array<char32_t, 32> kCp1252High{
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}
}  // namespace

std::string AnsiToUtf8(std::string_view bytes) {
  std::string out;
  for (char ch : bytes) {
    const auto b = static_cast<std::uint8_t>(ch);
    char32_t cp = b;
    if (b >= 0x80 && b < 0xA0) {
      // Only 0x80 to 0x9F need the table; the other bytes equal their code points.
      cp = kCp1252High[b - 0x80];
      if (cp == 0) cp = b;  // undefined there: keep the C1 control
    }
    AppendUtf8(out, cp);
  }
  return out;
}

std::u32string Utf8ToCodePoints(std::string_view text) {
  std::u32string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<std::uint8_t>(text[i]);
    int extra = b >= 0xF0 && b < 0xF8 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    // Bytes from 0xF8 up would otherwise pass the 0xE0 test above and be taken for the lead of a
    // three-byte sequence.
    if (b >= 0xF8 || (b >= 0x80 && b < 0xC0)) extra = 0;
    // The mask strips the length marker from the lead byte. For C3 A9, extra is 1 and the mask
    // 0x1F, leaving 3; the loop then shifts in 0x29, giving 0xE9.
    char32_t cp = extra == 0 ? b : b & (0x3F >> extra);
    // The last continuation byte must lie inside the text, or the loop would read past its end.
    bool ok = extra == 0 || i + static_cast<std::size_t>(extra) < text.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<std::uint8_t>(text[i + static_cast<std::size_t>(k)]);
      if ((c & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (c & 0x3F);
      }
    }
    // Only the lead byte is consumed, so the bytes after it are examined again as possible starts.
    if (!ok) {
      cp = b;
      extra = 0;
    }
    out.push_back(cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

std::string CodePointsToUtf8(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) AppendUtf8(out, cp);
  return out;
}

}  // namespace velkor

namespace velkor {
std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (char32_t cp : Utf8ToCodePoints(text)) {
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into two halves of ten: 0x1F600 leaves 0xF600, which gives
      // the pair D83D DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}
}  // namespace velkor
