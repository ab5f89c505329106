// TCOMPort on the real Win32 calls, under Wine, against a pseudo-terminal
// linked as COM<VELKOR_TEST_COM>. Its far end (velkor-pty-peer) echoes every
// byte and answers ENQ with the line settings it sees on the terminal.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "velkor/ComPort.hpp"

namespace velkor {
namespace {

constexpr char kEnq = 0x05;

int TestPortNumber() {
  const char* n = std::getenv("VELKOR_TEST_COM");
  return n == nullptr ? 0 : std::atoi(n);
}

class PortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const int n = TestPortNumber();
    ASSERT_GT(n, 0) << "VELKOR_TEST_COM names the linked port";
    port_.SelectPort(PortId{n, {}});
    port_.BaudRate = 9600;
  }
  void TearDown() override { port_.Close(); }

  // Polls the receive count until it reaches `n` (bounded, not timed).
  std::int32_t WaitQueued(std::int32_t n) {
    std::int32_t q = port_.InQueCount();
    for (int i = 0; i < 2000 && q < n; ++i) {
      os::Sleep(1);
      q = port_.InQueCount();
    }
    return q;
  }

  std::string Settings() {
    EXPECT_EQ(port_.Write(&kEnq, 1), 1u);
    std::string line;
    char c = 0;
    while (line.size() < 80 && port_.Read(&c, 1) == 1 && c != '\n') line.push_back(c);
    return line;
  }

  TCOMPort port_;
};

TEST_F(PortTest, OpenSetsRateAndFramingOnTheTerminal) {
  struct Case {
    std::int32_t rate;
    const char* seen;
  };
  // Each Open on the open port reopens it with the new rate.
  for (const Case& c : {Case{38400, "38400 8N1 -crtscts -ixon -ixoff"},
                        Case{115200, "115200 8N1 -crtscts -ixon -ixoff"},
                        Case{9600, "9600 8N1 -crtscts -ixon -ixoff"}}) {
    port_.BaudRate = c.rate;
    ASSERT_TRUE(port_.Open()) << c.rate;
    EXPECT_TRUE(port_.Enabled);
    EXPECT_EQ(Settings(), c.seen);
  }
}

TEST_F(PortTest, LineSettingsReadBackMemberByMember) {
  port_.BaudRate = 38400;
  ASSERT_TRUE(port_.Open());
  TDCB dcb;
  ASSERT_TRUE(os::GetCommState(port_.FHandle, dcb));
  EXPECT_EQ(dcb.BaudRate, 38400u);
  EXPECT_EQ(dcb.ByteSize, 8);
  EXPECT_EQ(dcb.Parity, NOPARITY);
  EXPECT_EQ(dcb.StopBits, ONESTOPBIT);
  EXPECT_EQ(dcb.fOutxCtsFlow, 0u);
  EXPECT_EQ(dcb.fOutxDsrFlow, 0u);
  EXPECT_EQ(dcb.fOutX, 0u);
  EXPECT_EQ(dcb.fInX, 0u);
  EXPECT_EQ(dcb.fNull, 0u);
  TCommTimeouts t;
  ASSERT_TRUE(os::GetCommTimeouts(port_.FHandle, t));
  EXPECT_EQ(t.ReadIntervalTimeout, 30u);
  EXPECT_EQ(t.ReadTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(t.ReadTotalTimeoutConstant, 500u);
  EXPECT_EQ(t.WriteTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(t.WriteTotalTimeoutConstant, 30u);
}

TEST_F(PortTest, NulBytesGoOutAndComeBack) {
  ASSERT_TRUE(port_.Open());
  const std::array<std::uint8_t, 4> sent{0x00, 'A', 0x00, 0xFF};
  ASSERT_EQ(port_.Write(sent.data(), 4), 4u);
  ASSERT_EQ(WaitQueued(4), 4);
  std::array<std::uint8_t, 4> got{};
  EXPECT_EQ(port_.Read(got.data(), 4), 4u);
  EXPECT_EQ(got, sent);
  EXPECT_EQ(port_.InQueCount(), 0);
}

TEST_F(PortTest, QueueCountShortReadAndPurge) {
  ASSERT_TRUE(port_.Open());
  ASSERT_EQ(port_.Write("abcde", 5), 5u);
  ASSERT_EQ(WaitQueued(5), 5);
  std::array<char, 8> buf{};
  EXPECT_EQ(port_.Read(buf.data(), 8), 5u) << "a short read returns what arrived";
  EXPECT_EQ(std::string(buf.data(), 5), "abcde");
  EXPECT_EQ(port_.Read(buf.data(), 0), 0u);

  ASSERT_EQ(port_.Write("xyz", 3), 3u);
  ASSERT_EQ(WaitQueued(3), 3);
  port_.PurgeIn();
  EXPECT_EQ(port_.InQueCount(), 0);
}

TEST_F(PortTest, ClosedPortTouchesNothing) {
  ASSERT_TRUE(port_.Open());
  port_.Close();
  EXPECT_FALSE(port_.Enabled);
  port_.Close();
  EXPECT_EQ(port_.InQueCount(), -1);
  EXPECT_EQ(port_.OutQueCount(), -1);
  EXPECT_EQ(port_.Write("q", 1), 0u);
  char c = 'k';
  EXPECT_EQ(port_.Read(&c, 1), 0u);
  EXPECT_EQ(c, 'k');
  // The handle was really released: the exclusive open succeeds again and
  // nothing was sent meanwhile.
  ASSERT_TRUE(port_.Open());
  EXPECT_EQ(Settings(), "9600 8N1 -crtscts -ixon -ixoff");
  EXPECT_EQ(port_.InQueCount(), 0);
}

TEST_F(PortTest, MissingPortDoesNotOpen) {
  // Above 256: the test prefix gives every lower number a stand-in device
  // that opens (and fails every call), whether linked or not.
  port_.SelectPort(PortId{TestPortNumber() + 300, {}});
  EXPECT_FALSE(port_.Open());
  EXPECT_FALSE(port_.Enabled);
  EXPECT_EQ(port_.FHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(port_.InQueCount(), -1);
}

}  // namespace
}  // namespace velkor
