// TCOMPort on a pseudo-terminal: what the far end of the line sees and sends.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <thread>

#include "velkor/ComPort.hpp"
#include "velkor/testing/Pty.hpp"

namespace velkor {
namespace {

using testing::Pty;

class ComPortOnPty : public ::testing::Test {
 protected:
  void SetUp() override {
    port.SelectPort(PortId{0, pty.SlavePath()});
    port.BaudRate = 9600;
  }
  void TearDown() override { port.Close(); }

  // Bytes from the master reach the slave's queue a moment later.
  bool AwaitQueued(std::int32_t n) {
    for (int i = 0; i < 1000; ++i) {
      if (port.InQueCount() >= n) return true;
      os::Sleep(1);
    }
    return false;
  }

  static double MillisSince(std::int64_t startUs) {
    return static_cast<double>(os::MonotonicMicros() - startUs) / 1000.0;
  }

  Pty pty;
  TCOMPort port;
};

// Bytes a terminal would translate, strip, echo or act on pass untouched.
TEST_F(ComPortOnPty, EveryByteValuePassesBothWaysUnchanged) {
  ASSERT_TRUE(port.Open());
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));

  EXPECT_EQ(port.Write(all.data(), 256), 256u);
  EXPECT_EQ(pty.Receive(256), all);
  EXPECT_EQ(pty.Receive(1, 50), "") << "the tty layer echoed or added bytes";

  pty.Send(all);
  ASSERT_TRUE(AwaitQueued(256));
  std::array<char, 256> in{};
  EXPECT_EQ(port.Read(in.data(), 256), 256u);
  EXPECT_EQ(std::string(in.data(), 256), all);
  EXPECT_EQ(pty.Receive(1, 50), "") << "received bytes were echoed back";
}

TEST_F(ComPortOnPty, RawEightNOneWithoutFlowControlAsTheFarEndSeesIt) {
  ASSERT_TRUE(port.Open());
  const termios t = pty.MasterSettings();
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR | IXON | IXOFF | INPCK | ISTRIP | PARMRK), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);
}

TEST_F(ComPortOnPty, TheRateOfEachOpenReachesTheLine) {
  const std::pair<std::int32_t, speed_t> rates[] = {
      {115200, B115200}, {38400, B38400}, {9600, B9600}, {57600, B57600}};
  for (const auto& [rate, speed] : rates) {
    port.BaudRate = rate;
    ASSERT_TRUE(port.Open()) << rate;
    const termios t = pty.MasterSettings();
    EXPECT_EQ(cfgetospeed(&t), speed) << rate;
    EXPECT_EQ(port.DCB.BaudRate, static_cast<std::uint32_t>(rate));
  }
}

TEST_F(ComPortOnPty, ShortReadEndsOnceTheLineStaysQuietForThirtyMillis) {
  ASSERT_TRUE(port.Open());
  pty.Send("12345");
  ASSERT_TRUE(AwaitQueued(5));
  std::array<char, 8> in{};
  const std::int64_t start = os::MonotonicMicros();
  EXPECT_EQ(port.Read(in.data(), 8), 5u);
  const double ms = MillisSince(start);
  EXPECT_EQ(std::string(in.data(), 5), "12345");
  // 30 ms after the last byte, before the 516 ms total however busy the
  // machine is.
  EXPECT_GE(ms, 29.0);
  EXPECT_LT(ms, 516.0);
}

// A pseudo-terminal takes every byte at once; the write still lasts as long
// as its bytes would take on the wire, as a Win32 write does, so pauses and
// reply time-outs that follow it count from their last bit.
TEST_F(ComPortOnPty, WriteLastsItsWireTimeAtTheLineRate) {
  for (const auto& [rate, count] : {std::pair{9600, 96}, std::pair{115200, 1152}}) {
    port.BaudRate = rate;
    ASSERT_TRUE(port.Open());
    const std::string bytes(static_cast<std::size_t>(count), 'w');
    const std::int64_t start = os::MonotonicMicros();
    EXPECT_EQ(port.Write(bytes.data(), count), static_cast<std::uint32_t>(count));
    const double ms = MillisSince(start);
    EXPECT_GE(ms, 100.0) << rate;  // 10 bits a character
    // The write time-out, and slack for a busy machine.
    EXPECT_LE(ms, 2.0 * count + 30 + 250) << rate;
    EXPECT_EQ(pty.Receive(static_cast<std::size_t>(count)), bytes);
    port.Close();
  }
}

TEST_F(ComPortOnPty, ReadWithNothingArrivingEndsAtTwoMillisAByteAndFiveHundred) {
  ASSERT_TRUE(port.Open());
  std::array<char, 8> in{};
  const std::int64_t start = os::MonotonicMicros();
  EXPECT_EQ(port.Read(in.data(), 8), 0u);
  const double ms = MillisSince(start);
  EXPECT_GE(ms, 515.0);
  EXPECT_LT(ms, 1000.0);
}

TEST_F(ComPortOnPty, ReadOfZeroBytesReturnsAtOnceAndTakesNothing) {
  ASSERT_TRUE(port.Open());
  pty.Send("ab");
  ASSERT_TRUE(AwaitQueued(2));
  char c = 'x';
  EXPECT_EQ(port.Read(&c, 0), 0u);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(port.InQueCount(), 2);
}

TEST_F(ComPortOnPty, ClosedPortReachesNoDevice) {
  char c = 'x';
  // Never opened.
  EXPECT_EQ(port.Write("a", 1), 0u);
  EXPECT_EQ(port.Read(&c, 1), 0u);
  EXPECT_EQ(port.InQueCount(), -1);
  EXPECT_EQ(port.OutQueCount(), -1);
  port.Close();

  // Opened, then closed twice.
  ASSERT_TRUE(port.Open());
  const THandle h = port.FHandle;
  port.Close();
  port.Close();
  EXPECT_FALSE(port.Enabled);
  EXPECT_EQ(port.FHandle, h);
  pty.Send("z");
  EXPECT_EQ(port.Write("a", 1), 0u);
  EXPECT_EQ(port.Read(&c, 1), 0u);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(port.InQueCount(), -1);
  port.PurgeIn();
  port.PurgeOut();
  EXPECT_EQ(pty.Receive(1, 50), "");
  // The handle that was closed is no longer a port.
  TDCB dcb;
  EXPECT_FALSE(os::GetCommState(h, dcb));
  EXPECT_FALSE(os::CloseHandle(h));
}

TEST_F(ComPortOnPty, OpenOnAnOpenPortReopensWithTheNewRate) {
  ASSERT_TRUE(port.Open());
  const THandle first = port.FHandle;
  port.BaudRate = 38400;
  ASSERT_TRUE(port.Open());
  EXPECT_TRUE(port.Enabled);
  EXPECT_NE(port.FHandle, first);
  TDCB dcb;
  EXPECT_FALSE(os::GetCommState(first, dcb)) << "the first handle was not closed";
  const termios t = pty.MasterSettings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B38400));
  EXPECT_EQ(port.Write("ok", 2), 2u);
  EXPECT_EQ(pty.Receive(2), "ok");
}

TEST_F(ComPortOnPty, PurgeInEmptiesTheReceiveQueueUntilNewBytesArrive) {
  ASSERT_TRUE(port.Open());
  pty.Send("stale bytes");
  ASSERT_TRUE(AwaitQueued(11));
  port.PurgeIn();
  EXPECT_EQ(port.InQueCount(), 0);
  pty.Send("new");
  ASSERT_TRUE(AwaitQueued(3));
  std::array<char, 8> in{};
  EXPECT_EQ(port.Read(in.data(), 3), 3u);
  EXPECT_EQ(std::string(in.data(), 3), "new");
}

TEST_F(ComPortOnPty, APortInUseDoesNotOpenASecondTime) {
  ASSERT_TRUE(port.Open());
  TCOMPort other;
  other.SelectPort(port.Id);
  other.BaudRate = 115200;
  EXPECT_FALSE(other.Open());
  EXPECT_FALSE(other.Enabled);
  EXPECT_EQ(other.FHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(other.InQueCount(), -1);
  // The failed open left the holder's settings alone.
  const termios t = pty.MasterSettings();
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

  port.Close();
  EXPECT_TRUE(other.Open());
  other.Close();
}

TEST_F(ComPortOnPty, AVanishedLineFailsReadsAndWritesWithoutHanging) {
  ASSERT_TRUE(port.Open());
  pty.CloseMaster();
  std::array<char, 8> in{};
  EXPECT_EQ(port.Read(in.data(), 8), 0u);
  EXPECT_EQ(port.Write("abc", 3), 0u);
  EXPECT_EQ(port.InQueCount(), 0);  // a failed query reads as nothing queued
  port.Close();
  EXPECT_FALSE(port.Enabled);
}

// A byte that arrives while a read waits ends the wait with it. A busy
// machine may run the sender only after the read's 508 ms are over: such a
// round shows nothing and is tried again.
TEST_F(ComPortOnPty, ReadTakesBytesThatArriveDuringTheWait) {
  ASSERT_TRUE(port.Open());
  for (int round = 0; round < 5; ++round) {
    std::atomic<std::int64_t> sentUs{0};
    const std::int64_t startUs = os::MonotonicMicros();
    std::thread sender([&] {
      os::Sleep(50);
      pty.Send("abcd");
      sentUs = os::MonotonicMicros();
    });
    std::array<char, 4> in{};
    const std::uint32_t got = port.Read(in.data(), 4);
    sender.join();
    if (got == 4) {
      EXPECT_EQ(std::string(in.data(), 4), "abcd");
      return;
    }
    ASSERT_GT(sentUs - startUs, 400'000) << "sent during the wait, yet the read took " << got;
    // The late bytes must not reach the next round.
    for (std::uint32_t taken = got; taken < 4;) {
      const std::uint32_t more = port.Read(in.data(), 4 - static_cast<std::int32_t>(taken));
      ASSERT_GT(more, 0u);
      taken += more;
    }
  }
  FAIL() << "the sender never ran within the read's wait";
}

}  // namespace
}  // namespace velkor
