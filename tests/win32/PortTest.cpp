// TCOMPort on the real Win32 calls, under Wine, against a pseudo-terminal
// linked as COM<VELKOR_TEST_COM>. Its far end (velkor-pty-peer) echoes every
// byte, answers ENQ with the line settings it sees on the terminal and ACK
// with an ACK 300 ms later.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <string>

#include "velkor/ComPort.hpp"
// After the velkor headers, whose names its macros would rewrite.
#include "TestWindows.hpp"

namespace velkor {
namespace {

constexpr char kEnq = 0x05;
constexpr char kAck = 0x06;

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

  // Milliseconds that f takes.
  template <typename F>
  static double MillisOf(F&& f) {
    const std::int64_t start = os::MonotonicMicros();
    f();
    return static_cast<double>(os::MonotonicMicros() - start) / 1000.0;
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

// Our own programs never share a port, whatever the system grants (under
// Wine a second exclusive open succeeds): while one holds it, an open by its
// number or by its device path, in any case, is refused as in use.
TEST_F(PortTest, ASecondOpenOfTheSamePortIsRefused) {
  ASSERT_TRUE(port_.Open());
  const std::string n = std::to_string(TestPortNumber());
  for (const PortId& id : {PortId{TestPortNumber(), {}}, PortId{0, "\\\\.\\com" + n}}) {
    TCOMPort second;
    second.SelectPort(id);
    EXPECT_FALSE(second.Open()) << id.Name();
    EXPECT_EQ(second.LastOpenError, (OsError{5, "in use by another program"})) << id.Name();
  }
  port_.Close();
  TCOMPort after;
  after.SelectPort(PortId{0, "\\\\.\\COM" + n});
  EXPECT_TRUE(after.Open()) << after.LastOpenError.text;
  after.Close();
}

TEST_F(PortTest, MissingPortDoesNotOpen) {
  // Above 256 nothing has the name; the test prefix gives every lower number
  // without a link a stand-in device that opens and fails every call of the
  // line, which is no port either.
  for (const std::int64_t n : {TestPortNumber() + 300, TestPortNumber() + 1}) {
    port_.SelectPort(PortId{n, {}});
    EXPECT_FALSE(port_.Open()) << "COM" << n;
    EXPECT_FALSE(port_.Enabled);
    EXPECT_EQ(port_.FHandle, reinterpret_cast<THandle>(INVALID_HANDLE_VALUE));
    EXPECT_EQ(port_.InQueCount(), -1);
  }
}

TEST_F(PortTest, WriteLastsItsWireTime) {
  struct Case {
    std::int32_t rate;
    std::int32_t count;
    double wireMs;  // 10 bits a character
  };
  for (const Case& c : {Case{9600, 96, 100.0}, Case{38400, 192, 50.0}}) {
    port_.BaudRate = c.rate;
    ASSERT_TRUE(port_.Open());
    const std::string bytes(static_cast<std::size_t>(c.count), 'w');
    std::uint32_t sent = 0;
    const double ms = MillisOf([&] { sent = port_.Write(bytes.data(), c.count); });
    EXPECT_EQ(sent, static_cast<std::uint32_t>(c.count));
    EXPECT_GE(ms, c.wireMs - 0.5) << c.rate;
    // Within the write time-out of 2 ms a byte plus 30 ms, with room for a
    // busy machine.
    EXPECT_LT(ms, 2.0 * c.count + 30 + 1000) << c.rate;
    EXPECT_EQ(WaitQueued(c.count), c.count) << "the echo";
    port_.PurgeIn();
  }
}

TEST_F(PortTest, ReplyWaitSleepsUntilAByteArrives) {
  ASSERT_TRUE(port_.Open());
  ASSERT_EQ(port_.Write(&kAck, 1), 1u);
  // One wait, not a poll a millisecond: it ends when the ACK arrives 300 ms
  // later. A window message could end one early, so a few may be needed.
  int waits = 0;
  const std::int64_t deadline = os::MonotonicMicros() + 5'000'000;
  while (port_.InQueCount() < 1 && os::MonotonicMicros() < deadline) {
    os::WaitForInput(port_.FHandle, port_.InQueCount(), 1, 5000);
    ++waits;
  }
  EXPECT_EQ(port_.InQueCount(), 1);
  EXPECT_LE(waits, 3);
  char c = 0;
  ASSERT_EQ(port_.Read(&c, 1), 1u);
  EXPECT_EQ(c, kAck);
}

TEST_F(PortTest, ReplyWaitEndsAtItsTimeOrAWindowMessage) {
  ASSERT_TRUE(port_.Open());
  // A silent line: the whole time, with nothing queued.
  double ms = MillisOf([&] { os::WaitForInput(port_.FHandle, 0, 1, 200); });
  EXPECT_GE(ms, 190.0);
  EXPECT_LT(ms, 2000.0);
  EXPECT_EQ(port_.InQueCount(), 0);

  // Part of a reply queued: the wait is for the rest, not for what is there.
  ASSERT_EQ(port_.Write("ab", 2), 2u);
  ASSERT_EQ(WaitQueued(2), 2);
  ms = MillisOf([&] { os::WaitForInput(port_.FHandle, 2, 2, 5000); });
  EXPECT_LT(ms, 1000.0) << "the awaited count is there";
  ms = MillisOf([&] { os::WaitForInput(port_.FHandle, 2, 5, 200); });
  EXPECT_GE(ms, 190.0);
  EXPECT_LT(ms, 2000.0);

  // A message for the thread's window queue ends it at once.
  MSG msg;
  ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);  // gives the thread its queue
  ASSERT_TRUE(::PostThreadMessageW(::GetCurrentThreadId(), WM_APP, 0, 0));
  ms = MillisOf([&] { os::WaitForInput(port_.FHandle, 2, 5, 5000); });
  EXPECT_LT(ms, 2000.0);
  EXPECT_TRUE(::PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE));

  // What the waits took from the driver is still the port's, in order.
  EXPECT_EQ(port_.InQueCount(), 2);
  std::array<char, 2> got{};
  ASSERT_EQ(port_.Read(got.data(), 2), 2u);
  EXPECT_EQ(std::string(got.data(), 2), "ab");
}

TEST_F(PortTest, BytesAWaitTookComeFirstAndPurgeDropsThem) {
  ASSERT_TRUE(port_.Open());
  ASSERT_EQ(port_.Write("x", 1), 1u);
  ASSERT_EQ(WaitQueued(1), 1);
  ASSERT_EQ(port_.Write(&kAck, 1), 1u);
  const std::int64_t deadline = os::MonotonicMicros() + 5'000'000;
  while (port_.InQueCount() < 2 && os::MonotonicMicros() < deadline) {
    os::WaitForInput(port_.FHandle, port_.InQueCount(), 2, 5000);
  }
  ASSERT_EQ(port_.InQueCount(), 2);
  std::array<char, 8> got{};
  // A read of more than is queued returns what is there once no further
  // byte comes within the interval time-out.
  EXPECT_EQ(port_.Read(got.data(), 8), 2u);
  EXPECT_EQ(std::string(got.data(), 2), std::string("x") + kAck);

  ASSERT_EQ(port_.Write("abc", 3), 3u);
  ASSERT_EQ(WaitQueued(3), 3);
  os::WaitForInput(port_.FHandle, 3, 4, 50);
  port_.PurgeIn();
  EXPECT_EQ(port_.InQueCount(), 0);
  ASSERT_EQ(port_.Write("z", 1), 1u);
  ASSERT_EQ(WaitQueued(1), 1);
  EXPECT_EQ(port_.Read(got.data(), 1), 1u);
  EXPECT_EQ(got[0], 'z');
}

// Run on its own, against a far end that left the terminal at a rate Wine
// cannot report: GetCommState fails, which does not keep the port shut.
TEST_F(PortTest, OpenWhoseSettingsCannotBeReadSucceeds) {
  const std::wstring name = L"\\\\.\\COM" + std::to_wstring(TestPortNumber());
  HANDLE raw = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(raw, INVALID_HANDLE_VALUE);
  DCB native{};
  native.DCBlength = sizeof(native);
  const bool refused = !::GetCommState(raw, &native);
  ::CloseHandle(raw);
  ASSERT_TRUE(refused) << "the far end must start at a rate Wine cannot report";

  ASSERT_TRUE(port_.Open());
  EXPECT_TRUE(port_.Enabled);
  // Open's own settings still reach the line.
  EXPECT_EQ(Settings(), "9600 8N1 -crtscts -ixon -ixoff");
}

}  // namespace
}  // namespace velkor
