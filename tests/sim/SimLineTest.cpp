// The simulated platform calls: which paths open, the Win32 read time-outs
// on the virtual clock, write timing, purges, closes and unplugging.
#include <gtest/gtest.h>

#include "velkor/SimLine.hpp"
#include "velkor/platform.hpp"

namespace velkor::sim {
namespace {

using Kind = WireEvent::Kind;

class SimLine : public ::testing::Test {
 protected:
  void SetUp() override { ResetLine(); }

  // Opens COM n as the serial port class does: 8N1 at `baud`, lines low,
  // the loader's time-outs.
  THandle Open(int n, std::uint32_t baud = 9600) {
    const THandle h = OpenCom(n);
    if (h == INVALID_HANDLE_VALUE) return h;
    TDCB dcb;
    os::GetCommState(h, dcb);
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    dcb.BaudRate = baud;
    os::SetCommState(h, dcb);
    os::SetCommTimeouts(h, {30, 2, 500, 2, 30});
    return h;
  }
  static THandle OpenCom(std::int64_t n) { return OpenId(PortId{n, {}}); }
  static THandle OpenId(const PortId& id) {
    OsError error;
    return os::OpenPort(id, error);
  }
  static bool Write(THandle h, const std::string& s) {
    std::uint32_t done = 0;
    return os::WriteFile(h, s.data(), static_cast<std::uint32_t>(s.size()), done) &&
           done == s.size();
  }
  static std::string Read(THandle h, std::uint32_t count) {
    std::string buf(count, '\0');
    std::uint32_t done = 0;
    EXPECT_TRUE(os::ReadFile(h, buf.data(), count, done));
    buf.resize(done);
    return buf;
  }
  static std::int32_t Queued(THandle h) {
    std::uint32_t errors = 0;
    TComStat stat;
    return os::ClearCommError(h, errors, stat) ? static_cast<std::int32_t>(stat.cbInQue) : -1;
  }

  ControllerModel& Model(ModelConfig config = {}) {
    model_ = std::make_unique<ControllerModel>(std::move(config));
    return *model_;
  }

 private:
  std::unique_ptr<ControllerModel> model_;
};

TEST_F(SimLine, OnlyAttachedComPathsOpenAndOnlyOnce) {
  auto& model = Model();
  AttachController(3, model);
  AttachSilentPort(4);
  AttachBusyPort(5);
  const THandle h = OpenCom(3);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_TRUE(IsOpen(3));
  EXPECT_EQ(OpenCom(3), INVALID_HANDLE_VALUE);  // exclusive
  // Paths name nothing on this line, nor do numbers it has no port for.
  for (const PortId& id : {PortId{0, "/dev/ttyS3"}, PortId{0, "3"}, PortId{6, {}}, PortId{5, {}},
                           PortId{-3, {}}, PortId{(std::int64_t{1} << 32) + 3, {}}}) {
    OsError error;
    EXPECT_EQ(os::OpenPort(id, error), INVALID_HANDLE_VALUE) << id.Name();
    EXPECT_NE(error.code, 0) << id.Name();
  }
  EXPECT_EQ(os::DevicePathOf(PortId{3, {}}), "\\\\.\\COM3");
  EXPECT_EQ(os::DevicePathOf(PortId{6, {}}), "");
  const THandle silent = OpenCom(4);
  EXPECT_NE(silent, INVALID_HANDLE_VALUE);
  EXPECT_EQ(OpenHandles(), 2);
  EXPECT_EQ(OpenAttempts().size(), 9u);
  EXPECT_TRUE(os::CloseHandle(h));
  EXPECT_FALSE(os::CloseHandle(h));
  EXPECT_TRUE(os::CloseHandle(silent));
  EXPECT_EQ(OpenHandles(), 0);
  EXPECT_FALSE(IsOpen(3));
  ResetLine();
  EXPECT_TRUE(OpenAttempts().empty());
  EXPECT_TRUE(Events(3).empty());
  EXPECT_EQ(OpenCom(3), INVALID_HANDLE_VALUE);
}

TEST_F(SimLine, LinesFollowTheDcbAndEveryChangeIsLogged) {
  AttachSilentPort(1);
  const THandle h = OpenCom(1);
  // A fresh driver raises both lines: only the settings lower them.
  EXPECT_TRUE(Rts(1));
  EXPECT_TRUE(Dtr(1));
  TDCB dcb;
  ASSERT_TRUE(os::GetCommState(h, dcb));
  EXPECT_EQ(dcb.BaudRate, 9600u);
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.BaudRate = 38400;
  ASSERT_TRUE(os::SetCommState(h, dcb));
  EXPECT_FALSE(Rts(1));
  EXPECT_FALSE(Dtr(1));
  ASSERT_TRUE(os::EscapeCommFunction(h, TEscape::SETRTS));
  ASSERT_TRUE(Write(h, "ab"));
  ASSERT_TRUE(os::EscapeCommFunction(h, TEscape::CLRRTS));
  ASSERT_TRUE(os::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR));
  os::CloseHandle(h);

  std::vector<Kind> kinds;
  for (const auto& e : Events(1)) kinds.push_back(e.kind);
  EXPECT_EQ(kinds,
            (std::vector<Kind>{Kind::Open, Kind::Dtr, Kind::Rts, Kind::Baud, Kind::Dtr, Kind::Rts,
                               Kind::Rts, Kind::Write, Kind::Rts, Kind::Purge, Kind::Close}));
  const auto& write = Events(1)[7];
  EXPECT_EQ(write.bytes, "ab");
  EXPECT_TRUE(write.rtsAtWrite);
  EXPECT_EQ(Events(1)[3].baud, 38400u);
}

TEST_F(SimLine, WriteTakesItsWireTimeAndPacedRepliesTakeTheirs) {
  ModelConfig config;
  config.wirePaced = true;
  AttachController(2, Model(config));
  const THandle h = Open(2, 9600);
  const auto start = NowUs();
  ASSERT_TRUE(Write(h, "I1."));
  EXPECT_EQ(NowUs() - start, 3125);  // 30 bits at 9600
  EXPECT_EQ(os::MonotonicMicros(), NowUs());
  // 1042 us a byte: the message is in at 3126, the reply starts 300 us
  // later and its two bytes take a byte time each.
  EXPECT_EQ(Queued(h), 0);
  while (Queued(h) < 2) os::WaitForInput(h, 0, 2, 1);
  EXPECT_EQ(NowUs() - start, 3126 + 300 + 2 * 1042);
  EXPECT_EQ(Read(h, 2), std::string("\x02."));
  os::CloseHandle(h);
}

TEST_F(SimLine, ReadEndsAtTheIntervalOrTheTotalTimeOut) {
  AttachController(2, Model());
  const THandle h = Open(2, 115200);
  ASSERT_TRUE(Write(h, "I1."));
  auto start = NowUs();
  // Two bytes come, the third never: the 30 ms interval after the last one.
  EXPECT_EQ(Read(h, 8), std::string("\x02."));
  // The reply was due 300 us after the write began, 39 us after it returned.
  EXPECT_EQ(NowUs() - start, 300 - 261 + 30'000);
  // Nothing at all: 2 ms a byte plus 500 ms.
  start = NowUs();
  EXPECT_EQ(Read(h, 8), "");
  EXPECT_EQ(NowUs() - start, 516'000);
  // Already queued: at once, and no more than asked.
  ASSERT_TRUE(Write(h, "I1."));
  os::Sleep(5);
  start = NowUs();
  EXPECT_EQ(Read(h, 1), "\x02");
  EXPECT_EQ(NowUs(), start);
  EXPECT_EQ(Read(h, 0), "");
  EXPECT_EQ(Queued(h), 1);
  os::CloseHandle(h);
}

TEST_F(SimLine, PurgeDropsWhatArrivedButNotWhatIsStillOnItsWay) {
  std::string error;
  ModelConfig config;
  config.faults = {*ParseFault("split:identify,pos=1,delay=40", error)};
  AttachController(1, Model(config));
  const THandle h = Open(1, 115200);
  ASSERT_TRUE(Write(h, "I1."));
  os::Sleep(10);
  ASSERT_TRUE(os::PurgeComm(h, PURGE_RXABORT | PURGE_RXCLEAR));
  EXPECT_EQ(Queued(h), 0);
  os::Sleep(40);
  EXPECT_EQ(Read(h, 1), ".");
  os::CloseHandle(h);
}

TEST_F(SimLine, ClosingDropsBytesInFlight) {
  std::string error;
  ModelConfig config;
  config.faults = {*ParseFault("split:identify,pos=1,delay=40", error)};
  AttachController(1, Model(config));
  THandle h = Open(1, 115200);
  ASSERT_TRUE(Write(h, "I1."));
  os::Sleep(10);
  os::CloseHandle(h);
  h = Open(1, 115200);
  os::Sleep(100);
  EXPECT_EQ(Queued(h), 0);
  os::CloseHandle(h);
}

TEST_F(SimLine, UnpluggedPortFailsReadsAndWritesAndDoesNotReopen) {
  AttachController(1, Model());
  const THandle h = Open(1, 115200);
  ASSERT_TRUE(Write(h, "I1."));
  Unplug(1);
  std::uint32_t done = 7;
  char buf[4];
  EXPECT_FALSE(os::ReadFile(h, buf, 2, done));
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(Write(h, "I1."));
  EXPECT_EQ(Queued(h), -1);
  EXPECT_TRUE(os::CloseHandle(h));
  EXPECT_EQ(OpenCom(1), INVALID_HANDLE_VALUE);
}

TEST_F(SimLine, WaitForInputStepsAtMostAMillisecond) {
  ModelConfig config;
  config.replyDelayUs = 5'400;
  AttachController(1, Model(config));
  const THandle h = Open(1, 115200);
  const auto sent = NowUs();
  ASSERT_TRUE(Write(h, "U"));  // 87 us at 115200; the reply is due 5.4 ms after it began
  int polls = 0;
  while (Queued(h) < 1) {
    os::WaitForInput(h, 0, 2, 1);
    ++polls;
  }
  EXPECT_EQ(polls, 6);
  EXPECT_EQ(NowUs(), sent + 5'400);
  // A closed port just idles a millisecond.
  os::CloseHandle(h);
  const auto before = NowUs();
  os::WaitForInput(h, -1, 1, 1);
  EXPECT_EQ(NowUs() - before, 1000);
  os::Sleep(20);
  EXPECT_EQ(NowUs() - before, 21'000);
}

}  // namespace
}  // namespace velkor::sim
