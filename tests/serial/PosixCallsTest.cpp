// The serial calls of the POSIX platform, where they mean more than TCOMPort
// asks of them: every time-out mode of the record, line settings it refuses,
// and paths that are not serial devices.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "velkor/ComPort.hpp"
#include "velkor/platform.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

using testing::LinkedPorts;
using testing::Pty;
using testing::TempDir;

constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;

// The descriptors this process holds, to show that a failed open keeps none.
int OpenDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

class PortCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    OsError error;
    h = os::OpenPort(PortId{0, pty.SlavePath()}, error);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
  }
  void TearDown() override { os::CloseHandle(h); }

  void SetTimeouts(std::uint32_t interval, std::uint32_t mult, std::uint32_t constant) {
    TCommTimeouts t;
    t.ReadIntervalTimeout = interval;
    t.ReadTotalTimeoutMultiplier = mult;
    t.ReadTotalTimeoutConstant = constant;
    t.WriteTotalTimeoutConstant = 100;
    ASSERT_TRUE(os::SetCommTimeouts(h, t));
  }

  std::uint32_t Queued() {
    std::uint32_t errors = 0;
    TComStat stat;
    return os::ClearCommError(h, errors, stat) ? stat.cbInQue : 0;
  }
  void AwaitQueued(std::uint32_t n) {
    for (int i = 0; i < 1000 && Queued() < n; ++i) os::Sleep(1);
    ASSERT_GE(Queued(), n);
  }
  std::string ReadUpTo(std::uint32_t n) {
    std::string buf(n, '\0');
    std::uint32_t done = 0;
    EXPECT_TRUE(os::ReadFile(h, buf.data(), n, done));
    buf.resize(done);
    return buf;
  }

  Pty pty;
  THandle h = INVALID_HANDLE_VALUE;
};

TEST_F(PortCalls, RatesAndFramesTermiosCanExpressApplyOthersFail) {
  struct Case {
    std::uint32_t rate;
    std::uint8_t size, parity, stop;
    std::uint32_t dtr, rts;
    bool applies;
    speed_t speed;
    tcflag_t frame;
  };
  const Case cases[] = {
      {115200, 8, 0, 0, 0, 0, true, B115200, CS8},
      {38400, 8, 0, 0, 0, 0, true, B38400, CS8},
      {9600, 8, 0, 0, 0, 0, true, B9600, CS8},
      {300, 8, 0, 2, 1, 1, true, B300, CS8 | CSTOPB},
      {1200, 8, 0, 0, 0, 2, true, B1200, CS8 | CRTSCTS},
      // A pseudo-terminal carries 8 bits without parity only.
      {9600, 7, 2, 0, 0, 0, false, 0, 0},
      {9600, 8, 1, 0, 0, 0, false, 0, 0},
      {12345, 8, 0, 0, 0, 0, false, 0, 0},  // no such termios rate
      {0, 8, 0, 0, 0, 0, false, 0, 0},
      {9600, 9, 0, 0, 0, 0, false, 0, 0},
      {9600, 8, 3, 0, 0, 0, false, 0, 0},  // mark parity
      {9600, 8, 0, 1, 0, 0, false, 0, 0},  // one and a half stop bits
      {9600, 8, 0, 0, 2, 0, false, 0, 0},  // DTR handshake
      {9600, 8, 0, 0, 0, 3, false, 0, 0},  // RTS toggle
  };
  TDCB start;
  ASSERT_TRUE(os::GetCommState(h, start));
  start.BaudRate = 4800;
  ASSERT_TRUE(os::SetCommState(h, start));
  for (const Case& c : cases) {
    TDCB dcb = start;
    dcb.BaudRate = c.rate;
    dcb.ByteSize = c.size;
    dcb.Parity = c.parity;
    dcb.StopBits = c.stop;
    dcb.fDtrControl = c.dtr;
    dcb.fRtsControl = c.rts;
    EXPECT_EQ(os::SetCommState(h, dcb), c.applies) << c.rate << " " << int{c.size};
    const termios t = pty.MasterSettings();
    TDCB now;
    ASSERT_TRUE(os::GetCommState(h, now));
    if (c.applies) {
      EXPECT_EQ(cfgetospeed(&t), c.speed) << c.rate;
      EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS), c.frame) << c.rate;
      EXPECT_EQ(now.BaudRate, c.rate);
      EXPECT_EQ(now.ByteSize, c.size);
      EXPECT_EQ(now.Parity, c.parity);
      EXPECT_EQ(now.StopBits, c.stop);
      EXPECT_EQ(now.fRtsControl, c.rts);
    } else {
      // A refused record leaves the line as it was.
      EXPECT_EQ(now.BaudRate, 4800u) << c.rate;
      EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B4800)) << c.rate;
    }
    ASSERT_TRUE(os::SetCommState(h, start));
  }
}

TEST_F(PortCalls, TimeoutsRecordReadsBackAsSet) {
  TCommTimeouts t{1, 2, 3, 4, 5};
  ASSERT_TRUE(os::SetCommTimeouts(h, t));
  TCommTimeouts back;
  ASSERT_TRUE(os::GetCommTimeouts(h, back));
  EXPECT_EQ(back.ReadIntervalTimeout, 1u);
  EXPECT_EQ(back.ReadTotalTimeoutMultiplier, 2u);
  EXPECT_EQ(back.ReadTotalTimeoutConstant, 3u);
  EXPECT_EQ(back.WriteTotalTimeoutMultiplier, 4u);
  EXPECT_EQ(back.WriteTotalTimeoutConstant, 5u);
}

// Each of these would wait without end if its mode were not honoured.
TEST_F(PortCalls, ReadReturnsWhatIsQueuedAtOnceWhenTheRecordSaysSo) {
  SetTimeouts(kMaxDword, 0, 0);
  EXPECT_EQ(ReadUpTo(8), "");
  pty.Send("abc");
  AwaitQueued(3);
  EXPECT_EQ(ReadUpTo(8), "abc");
}

TEST_F(PortCalls, ReadReturnsWithTheFirstBytesWhenTheRecordSaysSo) {
  SetTimeouts(kMaxDword, kMaxDword, 60000);
  std::thread sender([&] {
    os::Sleep(30);
    pty.Send("xyz");
  });
  const std::string got = ReadUpTo(8);
  sender.join();
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got, std::string("xyz").substr(0, got.size()));
}

// A reply wait sleeps until the whole reply is queued, not at its first
// bytes; a read after it still wakes for every byte.
TEST_F(PortCalls, WaitForInputSleepsUntilTheAwaitedCountIsQueued) {
  std::atomic<std::int64_t> lastSentUs{0};
  const std::int64_t start = os::MonotonicMicros();
  std::thread sender([&] {
    pty.Send("abc");
    os::Sleep(50);
    lastSentUs = os::MonotonicMicros();
    pty.Send("de");
  });
  os::WaitForInput(h, 0, 5, 2000);
  const std::int64_t end = os::MonotonicMicros();
  sender.join();
  EXPECT_EQ(Queued(), 5u);
  // Not before the last bytes were sent, and long before the deadline.
  EXPECT_GE(end, lastSentUs);
  EXPECT_LT(end - start, 1'500'000);
  EXPECT_EQ(ReadUpTo(5), "abcde");

  SetTimeouts(kMaxDword, kMaxDword, 60000);  // returns with the first byte
  std::thread late([&] {
    os::Sleep(30);
    pty.Send("x");
  });
  EXPECT_EQ(ReadUpTo(8), "x");
  late.join();
}

// An idle of a reply wait ends just after the wait's deadline rather than
// when its own longer limit has passed, and a reply due inside it is still
// taken: through the spin, and through the sleep when it comes later.
TEST_F(PortCalls, WaitForInputEndsAtTheDeadlineItWasGiven) {
  const std::int64_t start = os::MonotonicMicros();
  os::ExpectInput(h, 0, start + 30'000);
  os::WaitForInput(h, 0, 2, 2000);
  const std::int64_t end = os::MonotonicMicros();
  EXPECT_GT(end, start + 30'000);
  EXPECT_LT(end - start, 1'000'000);

  for (const int sendAfterMs : {0, 40}) {
    const std::int64_t from = os::MonotonicMicros();
    os::ExpectInput(h, from + 1'000, from + 2'000'000);
    std::thread sender([&] {
      os::Sleep(static_cast<std::uint32_t>(sendAfterMs));
      pty.Send("ok");
    });
    while (Queued() < 2 && os::MonotonicMicros() - from < 1'500'000) {
      os::WaitForInput(h, static_cast<std::int32_t>(Queued()), 2, 2000);
    }
    sender.join();
    EXPECT_EQ(ReadUpTo(2), "ok") << "sent after " << sendAfterMs << " ms";
    EXPECT_LT(os::MonotonicMicros() - from, 1'500'000);
  }
}

// The gap counts only from the first byte; a pause well inside it does not
// end the read.
TEST_F(PortCalls, IntervalAloneEndsAReadAfterTheFirstByte) {
  SetTimeouts(200, 0, 0);
  std::thread sender([&] {
    os::Sleep(300);
    pty.Send("12");
    os::Sleep(5);
    pty.Send("3");
  });
  EXPECT_EQ(ReadUpTo(8), "123");
  sender.join();
}

TEST_F(PortCalls, NoTimeoutsWaitForTheWholeCount) {
  SetTimeouts(0, 0, 0);
  std::thread sender([&] {
    pty.Send("ab");
    os::Sleep(40);
    pty.Send("cd");
  });
  EXPECT_EQ(ReadUpTo(4), "abcd");
  sender.join();
}

TEST_F(PortCalls, AWriteThatCannotLeaveEndsShortAtItsTimeout) {
  SetTimeouts(0, 0, 0);  // write: 100 ms in all
  const std::vector<char> block(1 << 20, 'w');
  std::uint32_t done = 0;
  EXPECT_TRUE(os::WriteFile(h, block.data(), static_cast<std::uint32_t>(block.size()), done));
  EXPECT_GT(done, 0u);
  EXPECT_LT(done, block.size());
  EXPECT_EQ(pty.Receive(done + 1, 200).size(), done) << "the count must be what the line got";
}

TEST_F(PortCalls, QueueCountsAndPurgesByDirection) {
  pty.Send("hello");
  AwaitQueued(5);
  std::uint32_t errors = 7;
  TComStat stat;
  ASSERT_TRUE(os::ClearCommError(h, errors, stat));
  EXPECT_EQ(errors, 0u);
  EXPECT_EQ(stat.cbInQue, 5u);
  EXPECT_EQ(stat.cbOutQue, 0u);

  EXPECT_FALSE(os::PurgeComm(h, 0x10));
  EXPECT_TRUE(os::PurgeComm(h, PURGE_TXABORT | PURGE_TXCLEAR));
  EXPECT_EQ(Queued(), 5u) << "a transmit purge emptied the receive queue";
  EXPECT_TRUE(os::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR));
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(PortCalls, RtsOnALineWithoutModemLinesReportsFailure) {
  EXPECT_FALSE(os::EscapeCommFunction(h, TEscape::SETRTS));
  EXPECT_FALSE(os::EscapeCommFunction(h, TEscape::CLRRTS));
}

TEST(PortCallsOnNoPort, EveryCallOnAHandleThatIsNotOpenFails) {
  for (THandle h : {THandle{0}, INVALID_HANDLE_VALUE, THandle{123456}}) {
    TDCB dcb;
    TCommTimeouts t;
    std::uint32_t errors = 0;
    std::uint32_t done = 9;
    TComStat stat;
    char c = 0;
    EXPECT_FALSE(os::GetCommState(h, dcb));
    EXPECT_FALSE(os::SetCommState(h, dcb));
    EXPECT_FALSE(os::GetCommTimeouts(h, t));
    EXPECT_FALSE(os::SetCommTimeouts(h, t));
    EXPECT_FALSE(os::EscapeCommFunction(h, TEscape::CLRRTS));
    EXPECT_FALSE(os::ClearCommError(h, errors, stat));
    EXPECT_FALSE(os::PurgeComm(h, PURGE_RXCLEAR));
    EXPECT_FALSE(os::ReadFile(h, &c, 1, done));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(os::WriteFile(h, &c, 1, done));
    EXPECT_FALSE(os::CloseHandle(h));
  }
}

TEST(PortCallsOnNoPort, WhatIsNotASerialDeviceDoesNotOpenAndKeepsNoDescriptor) {
  LinkedPorts ports;
  TempDir dir;
  const std::string file = (dir.Path() / "plain").string();
  std::ofstream(file) << "not a port";
  const std::string fifo = (dir.Path() / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ports.Link(3, file);
  ports.Link(4, "/dev/null");
  ports.Link(5, dir.Path() / "missing");

  const PortId ids[] = {
      {0, "/dev/null"}, {0, "/nonexistent/tty"},
      {0, "COM3"},      {3, {}},
      {4, {}},          {5, {}},
      {6, {}},          {0, {}},
      {-3, {}},         {0, file},
      {0, fifo},        {0, dir.Path().string()},
  };
  const int before = OpenDescriptors();
  for (const PortId& id : ids) {
    OsError error;
    EXPECT_EQ(os::OpenPort(id, error), INVALID_HANDLE_VALUE) << id.Name();
    EXPECT_NE(error.code, 0) << id.Name();
    EXPECT_FALSE(error.text.empty()) << id.Name();
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

}  // namespace
}  // namespace velkor
