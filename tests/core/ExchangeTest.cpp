// SendCmd and WaitResponse on the simulated line: counts, deadlines, echoes
// and RTS.
#include <algorithm>

#include "Fixture.hpp"

namespace velkor::testing {
namespace {

using Kind = sim::WireEvent::Kind;

class ExchangeTest : public LoaderTest {
 protected:
  // Sends "I1." to a bootloader on COM 3 and lets its reply arrive.
  void AskIdentify(bool echo) {
    auto config = Bootloader(0x42);
    config.echo = echo;
    Controller(3, config);
    OpenCom(3, 115200);
    loader->SimpleBusMode = echo;
    loader->CmdStr = "I1.";
    loader->SendCmd(loader->CmdStr);
  }
  bool AllZero() const {
    return std::all_of(loader->Response.begin(), loader->Response.end(),
                       [](std::uint8_t b) { return b == 0; });
  }
};

TEST_F(ExchangeTest, CompleteReplyIsAcceptedAtFirstPollEvenWithZeroTimeOut) {
  AskIdentify(false);
  os::Sleep(50);
  // The events take a while, so the one poll comes after the deadline.
  surface.onEvents = [] { os::Sleep(2); };
  EXPECT_TRUE(loader->WaitResponse(2, 0.0f));
  EXPECT_EQ(surface.eventsProcessed, 1);
  EXPECT_EQ(port.InQueCount(), 2);  // the reply stays queued for the caller
  EXPECT_EQ(port.Read(loader->Response.data(), 2), 2u);
  EXPECT_EQ(loader->Response[0], 0x42);
  EXPECT_EQ(loader->Response[1], '.');
}

TEST_F(ExchangeTest, OneByteShortFailsAtDeadlineAndLeavesTheBytesQueued) {
  AskIdentify(false);
  loader->Response.fill(0x77);
  const auto start = sim::NowUs();
  EXPECT_FALSE(loader->WaitResponse(3, 0.1f));
  EXPECT_GE(sim::NowUs() - start, 100'000);
  EXPECT_LT(sim::NowUs() - start, 103'000);
  EXPECT_TRUE(AllZero());
  EXPECT_EQ(port.InQueCount(), 2);
  EXPECT_GT(surface.eventsProcessed, 10);  // events at every poll
}

TEST_F(ExchangeTest, SurplusStaysQueued) {
  AskIdentify(false);
  EXPECT_TRUE(loader->WaitResponse(1, 0.1f));
  os::Sleep(10);
  EXPECT_EQ(port.InQueCount(), 2);
}

TEST_F(ExchangeTest, EchoIsCountedReadAndRtsFramesTheCommand) {
  AskIdentify(true);
  EXPECT_TRUE(sim::Rts(3));
  EXPECT_TRUE(loader->WaitResponse(2, 0.1f));
  EXPECT_FALSE(sim::Rts(3));
  EXPECT_EQ(port.InQueCount(), 2);  // the echo is gone, the reply is not
  EXPECT_EQ(std::string(loader->Response.begin(), loader->Response.begin() + 3), "I1.");
  port.Read(loader->Response.data(), 2);
  EXPECT_EQ(loader->Response[0], 0x42);
  EXPECT_EQ(loader->Response[1], '.');
  EXPECT_EQ(loader->Response[2], '.');  // the last echo byte stays

  // The write went out with RTS raised.
  const auto& events = sim::Events(3);
  const auto write = std::find_if(events.begin(), events.end(), [](const sim::WireEvent& e) {
    return e.kind == Kind::Write && e.bytes == "I1.";
  });
  ASSERT_NE(write, events.end());
  EXPECT_TRUE(write->rtsAtWrite);
}

// Idles as a platform that can sleep on the port does: until the awaited
// count is queued or maxMs have passed, noting when the queue first held
// `watched` bytes.
class SleepingSurface : public RecordingSurface {
 public:
  SleepingSurface(TCOMPort& port, std::int32_t watched) : port_(port), watched_(watched) {}
  void IdleUntilInput(THandle h, std::int32_t queued, std::int32_t awaited,
                      std::uint32_t maxMs) override {
    const std::int64_t until = sim::NowUs() + std::int64_t{maxMs} * 1000;
    for (;;) {
      const std::int32_t q = port_.InQueCount();
      if (q >= watched_ && watchedAtUs < 0) watchedAtUs = sim::NowUs();
      if (q >= awaited || sim::NowUs() >= until) return;
      os::WaitForInput(h, queued, awaited, 1);  // to the next byte, at most 1 ms
    }
  }
  std::int64_t watchedAtUs = -1;

 private:
  TCOMPort& port_;
  std::int32_t watched_;
};

struct RtsDropCase {
  const char* name;
  bool answered;              // the bootloader answers 2 ms after the echo
  std::uint32_t idleLimitMs;  // the front end's longest idle
};

void PrintTo(const RtsDropCase& c, std::ostream* os) { *os << c.name; }

class RtsDropTest : public LoaderTest, public ::testing::WithParamInterface<RtsDropCase> {};

// On an echoing line RTS drops as soon as the echo is in, before the
// controller answers, however long the front end may idle. The echo here
// lags the write by a turnaround, as through a transceiver or an adapter's
// latency, so it is not yet in at the wait's first poll.
TEST_P(RtsDropTest, RtsDropsOnceTheEchoIsIn) {
  auto config = Bootloader(0x42);
  config.wirePaced = true;
  const bool answered = GetParam().answered;
  config.script = [answered](const std::string& message, std::vector<sim::ReplyPart>& parts) {
    if (message != "I1.") return;
    const std::string reply = parts.empty() ? "" : parts.front().bytes;
    parts = {{"I1.", 0}};
    if (answered) parts.push_back({reply, 2000});
  };
  Controller(3, config);
  OpenCom(3, 115200);
  SleepingSurface sleeping(port, 3);
  sleeping.idleLimitMs = GetParam().idleLimitMs;
  TfUpdate update(sleeping, port, profile);
  update.SimpleBusMode = true;
  update.CmdStr = "I1.";
  update.SendCmd(update.CmdStr);
  EXPECT_EQ(update.WaitResponse(2, 0.1f), GetParam().answered);

  ASSERT_GE(sleeping.watchedAtUs, 0) << "the echo never came";
  const auto& events = sim::Events(3);
  const auto write = std::find_if(events.begin(), events.end(),
                                  [](const sim::WireEvent& e) { return e.kind == Kind::Write; });
  ASSERT_NE(write, events.end());
  EXPECT_TRUE(write->rtsAtWrite);
  const auto off = std::find_if(
      write, events.end(), [](const sim::WireEvent& e) { return e.kind == Kind::Rts && !e.level; });
  ASSERT_NE(off, events.end()) << "RTS stayed raised";
  EXPECT_GE(off->atUs, sleeping.watchedAtUs);
  EXPECT_LE(off->atUs - sleeping.watchedAtUs, 1000);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, RtsDropTest,
    ::testing::Values(RtsDropCase{"AnsweredCommandLine", true, kWindowlessIdleLimitMs},
                      RtsDropCase{"UnansweredCommandLine", false, kWindowlessIdleLimitMs},
                      RtsDropCase{"AnsweredLongIdles", true, 50}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ExchangeTest, EchoNeverCompleteFailsWithRtsStillRaised) {
  sim::AttachSilentPort(4);
  OpenCom(4, 9600);
  loader->SimpleBusMode = true;
  loader->CmdStr = ":e1\r";
  loader->SendCmd(loader->CmdStr);
  EXPECT_FALSE(loader->WaitResponse(8, 0.1f));
  EXPECT_TRUE(sim::Rts(4));
}

TEST_F(ExchangeTest, WaitOnClosedPortRunsItsFullTimeOut) {
  const auto start = sim::NowUs();
  EXPECT_FALSE(loader->WaitResponse(1, 0.5f));
  EXPECT_GE(sim::NowUs() - start, 500'000);
}

TEST_F(ExchangeTest, EchoLongerThanResponseLeavesTheQueueWithoutOverrun) {
  auto config = Bootloader(2);
  config.echo = true;
  Controller(5, config);
  OpenCom(5, 115200);
  loader->SimpleBusMode = true;
  loader->CmdStr = std::string(2048, '7');
  loader->SendCmd(loader->CmdStr);
  os::Sleep(500);
  // Nothing answers a stray block: the echo alone must leave the queue.
  EXPECT_TRUE(loader->WaitResponse(0, 1.0f));
  EXPECT_EQ(port.InQueCount(), 0);
  EXPECT_EQ(loader->Response[127], '7');
}

TEST_F(ExchangeTest, OpenLeavesRtsAndDtrLowAndAppliesTheRate) {
  sim::AttachSilentPort(6);
  OpenCom(6, 38400);
  EXPECT_FALSE(sim::Rts(6));
  EXPECT_FALSE(sim::Dtr(6));
  std::uint32_t baud = 0;
  for (const auto& e : sim::Events(6)) {
    if (e.kind == Kind::Baud) baud = e.baud;
  }
  EXPECT_EQ(baud, 38400u);
}

// The platform is told when each reply should be complete: at first from
// the wire time alone, then with the turnaround the controller has shown, so
// that the due time is the moment the reply is complete. A reply that was
// queued before its wait began teaches nothing.
TEST_F(ExchangeTest, EachWaitTellsWhenItsReplyIsDueAndWhenItEnds) {
  auto config = Bootloader(0x42);
  config.wirePaced = true;
  config.replyDelayUs = 300;
  Controller(3, config);
  OpenCom(3, 9600);
  const auto identify = [&](std::int64_t delayUs) {
    loader->CmdStr = "I1.";
    loader->SendCmd(loader->CmdStr);
    const std::int64_t writeEnd = sim::NowUs();
    os::Sleep(static_cast<std::uint32_t>(delayUs / 1000));
    EXPECT_TRUE(loader->WaitResponse(2, 0.1f));
    const std::int64_t complete = sim::NowUs();
    port.Read(loader->Response.data(), 2);
    const sim::InputHint hint = sim::InputHints(3).back();
    EXPECT_EQ(hint.deadlineUs, hint.atUs + 100'000);
    return std::make_pair(hint.dueUs - writeEnd, complete - writeEnd);
  };
  const std::int64_t wire = 2 * (10'000'000 / 9600);
  const auto first = identify(0);
  EXPECT_EQ(first.first, wire);
  EXPECT_GT(first.second, wire + 300);
  const auto second = identify(0);
  EXPECT_EQ(second.first, second.second);
  identify(20'000);  // already queued when its wait starts
  const auto fourth = identify(0);
  EXPECT_EQ(fourth.first, fourth.second);
}

}  // namespace
}  // namespace velkor::testing
