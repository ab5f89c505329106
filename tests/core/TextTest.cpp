// Integer conversions and the 8-bit text of the version reply.
#include <gtest/gtest.h>

#include "velkor/Errors.hpp"
#include "velkor/Text.hpp"

namespace velkor {
namespace {

// Leading blanks are skipped but a trailing one is an error. The lowest value is written as a
// subtraction because 2147483648 alone does not fit an int.
TEST(StrToInt, DecimalWithBlanksAndSign) {
  EXPECT_EQ(StrToInt("12"), 12);
  EXPECT_EQ(StrToInt("  7"), 7);
  EXPECT_EQ(StrToInt("+5"), 5);
  EXPECT_EQ(StrToInt("-3"), -3);
  EXPECT_EQ(StrToInt("2147483647"), 2147483647);
  EXPECT_EQ(StrToInt("-2147483648"), -2147483647 - 1);
  for (const char* bad : {"", " ", "+", "1 ", "x1", "1x", "2147483648", "99999999999999999999"}) {
    EXPECT_THROW(StrToInt(bad), ConvertError) << bad;
  }
}

// The error text shows a "$" before the digits, although the caller passes none.
TEST(HexStrToInt, TwoDigitsEitherCaseAndTheErrorText) {
  EXPECT_EQ(HexStrToInt("0F"), 15);
  EXPECT_EQ(HexStrToInt("2a"), 42);
  try {
    HexStrToInt("G1");
    FAIL();
  } catch (const ConvertError& e) {
    EXPECT_STREQ(e.what(), "'$G1' is not a valid integer value");
  }
  // The explicit length keeps the NUL in the string, and it must count as a bad digit, not as the
  // end.
  EXPECT_THROW(HexStrToInt(std::string("0\0", 2)), ConvertError);
}

// 0x80 becomes the euro sign as in Windows-1252; in Latin-1 it would be a control character.
TEST(AnsiToUtf8, CodePageCharacters) {
  EXPECT_EQ(AnsiToUtf8("2A"), "2A");
  EXPECT_EQ(AnsiToUtf8("\xE9"), "\xC3\xA9");      // é
  EXPECT_EQ(AnsiToUtf8("\x80"), "\xE2\x82\xAC");  // €
}

}  // namespace
}  // namespace velkor
