// How a port text becomes one port or none: the window's reading of its port
// box, and the stricter reading of a port named on the command line.
#include <gtest/gtest.h>

#include "velkor/PortId.hpp"

namespace velkor {
namespace {

// One row for both suites. The tests compare the whole optional, so a nullopt row passes only when
// no port comes back, and a port row needs the same PortId.
struct TextCase {
  std::string text;
  std::optional<PortId> port;  // nullopt: no port
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TextCase. A failure then shows the quoted text, in which a trailing blank can be seen.
void PrintTo(const TextCase& c, std::ostream* os) { *os << "\"" << c.text << "\""; }

// A numbered port carries an empty path, and Path below pairs its path with number 0, so the two
// kinds never compare equal.
PortId Com(std::int64_t n) { return PortId{n, {}}; }
PortId Path(std::string p) { return PortId{0, std::move(p)}; }

// Bytes that are not UTF-8: the path must reach the device as they are.
const std::string kRawPath = "/tmp/velkor-\xff\xfe-\xe9/ttyX";

class WindowText : public ::testing::TestWithParam<TextCase> {};

// "1237" loses "123" and gives 7, while "7" has nothing left to read. The rest may start with a
// blank or a sign but not end in a blank: "COM 7" is 7, "COM7 " is no port. The range is not
// checked here, so -3, 0 and 300 pass through.
TEST_P(WindowText, DropsThreeCharactersAndReadsTheRestAsAnInteger) {
  EXPECT_EQ(PortFromWindowText(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, WindowText,
    ::testing::Values(
        TextCase{"COM7", Com(7)}, TextCase{"com12", Com(12)}, TextCase{"xyz12", Com(12)},
        TextCase{"1237", Com(7)}, TextCase{"tty7", Com(7)}, TextCase{"COM 7", Com(7)},
        TextCase{"COM+7", Com(7)}, TextCase{"COM007", Com(7)}, TextCase{"COM-3", Com(-3)},
        TextCase{"COM0", Com(0)}, TextCase{"COM300", Com(300)},
        // Three characters, not three bytes.
        TextCase{"\xc3\xa9\xc3\xa9\xc3\xa9"
                 "5",
                 Com(5)},
        TextCase{"/dev/ttyUSB0", Path("/dev/ttyUSB0")}, TextCase{kRawPath, Path(kRawPath)},
        TextCase{"", std::nullopt}, TextCase{"7", std::nullopt}, TextCase{"COM", std::nullopt},
        TextCase{"COMx", std::nullopt}, TextCase{"COM7 ", std::nullopt},
        TextCase{"COM12a", std::nullopt}, TextCase{"COM99999999999", std::nullopt}));

class CommandLineText : public ::testing::TestWithParam<TextCase> {};

// The prefix may be in either case, but the number must be 1 to 255 in plain digits: no sign,
// blank or leading zero. "tty7" and "1237", which the window reads as port 7, are no port here.
TEST_P(CommandLineText, IsComNOrADevicePathOrAUsageError) {
  EXPECT_EQ(PortFromCommandLine(GetParam().text), GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CommandLineText,
    ::testing::Values(TextCase{"COM7", Com(7)}, TextCase{"com7", Com(7)}, TextCase{"cOm7", Com(7)},
                      TextCase{"COM1", Com(1)}, TextCase{"COM255", Com(255)},
                      TextCase{"/dev/ttyUSB0", Path("/dev/ttyUSB0")},
                      TextCase{"./ttyUSB0", Path("./ttyUSB0")}, TextCase{kRawPath, Path(kRawPath)},
                      TextCase{"", std::nullopt}, TextCase{"1237", std::nullopt},
                      TextCase{"tty7", std::nullopt}, TextCase{"com 7", std::nullopt},
                      TextCase{"COM 7", std::nullopt}, TextCase{" COM7", std::nullopt},
                      TextCase{"COM7 ", std::nullopt}, TextCase{"COM", std::nullopt},
                      TextCase{"COM0", std::nullopt}, TextCase{"COM256", std::nullopt},
                      TextCase{"COM07", std::nullopt}, TextCase{"COM+7", std::nullopt},
                      TextCase{"COM-7", std::nullopt}, TextCase{"COM7a", std::nullopt},
                      TextCase{"COM1000", std::nullopt}, TextCase{"XCOM7", std::nullopt},
                      TextCase{"\\\\.\\COM7", std::nullopt}));

// The raw path must come back byte for byte, since a conversion to UTF-8 would name another
// device.
TEST(PortIdName, IsTheComNameOrThePathAsItStands) {
  EXPECT_EQ(Com(7).Name(), "COM7");
  EXPECT_FALSE(Com(7).IsPath());
  EXPECT_EQ(Path(kRawPath).Name(), kRawPath);
  EXPECT_TRUE(Path(kRawPath).IsPath());
}

}  // namespace
}  // namespace velkor
