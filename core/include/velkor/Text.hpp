// Conversions between the protocol's 8-bit bytes and the UI's UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace velkor {

// Bytes of the Windows-1252 code page as UTF-8 text.
std::string AnsiToUtf8(std::string_view bytes);

// Decodes UTF-8 into code points (invalid bytes count one each).
std::u32string Utf8ToCodePoints(std::string_view text);
std::string CodePointsToUtf8(std::u32string_view cps);

}  // namespace velkor

namespace velkor {
std::u16string Utf8ToUtf16(std::string_view text);
}  // namespace velkor
