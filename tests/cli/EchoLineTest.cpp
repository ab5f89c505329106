// An echoing half-duplex line whose transmitter RTS switches: the loader must
// drop RTS once a command's echo is in, before the controller answers 2 ms
// later, or the answer meets a line the host still drives. The line's bytes
// come in a millisecond late, as through a USB adapter, so the echo is not
// yet in when the write returns. Judged on the stamps of velkor-sim's writes
// and of the loader's trace, both on the monotonic clock.
#include "CliFixture.hpp"
#include "velkor/testing/EchoTiming.hpp"

namespace velkor::clitest {
namespace {

using testing::EchoDrop;

constexpr std::int64_t kMaxGapUs = 1000;
constexpr int kRuns = 5;

struct EchoCase {
  const char* name;
  std::vector<std::string> simArgs;
  std::size_t commands;  // sent with RTS raised and awaited, each run
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class EchoLine : public Cli, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(EchoLine, RtsDropsWithinAMillisecondOfTheEcho) {
  const EchoCase& c = GetParam();
  std::string seen;
  int late = 0;
  for (int run = 1; run <= kRuns; ++run) {
    const fs::path sent = File("sent-" + std::to_string(run) + ".log");
    const fs::path trace = File("trace-" + std::to_string(run) + ".log");
    std::vector<std::string> args = c.simArgs;
    args.insert(args.end(), {"--echo", "--wire-paced", "--latency", "1000", "--reply-delay", "2000",
                             "--sent-out", sent.string(), "--link", "5"});
    auto sim = StartSim(args);
    const RunResult r = Loader({"--trace", trace.string(), "version", "-p", "COM5"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    sim.reset();  // its log is complete once it has gone

    const std::vector<EchoDrop> drops =
        testing::EchoDrops(testing::ReadLoaderTrace(trace), testing::ReadSentLog(sent));
    const std::string text = testing::DropsText(drops);
    ASSERT_EQ(drops.size(), c.commands) << text;
    for (const EchoDrop& d : drops) {
      ASSERT_TRUE(d.GapUs()) << text;
      // RTS cannot drop on an echo that has not been sent yet.
      ASSERT_GE(*d.GapUs(), 0) << text;
      if (*d.GapUs() > kMaxGapUs) ++late;
    }
    seen += "\nrun " + std::to_string(run) + ": " + text;
  }
  // The typical drop is judged (fewer than half may come late): a loaded
  // machine, a virtual one above all, now and then wakes the loader
  // milliseconds after its input, while a loader that waits for the reply is
  // late on nearly every drop.
  EXPECT_LT(2 * late, static_cast<int>(kRuns * c.commands))
      << "RTS dropped more than " << kMaxGapUs << " us after the echo:" << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Controllers, EchoLine,
    ::testing::Values(
        // "I1." answered by the bootloader.
        EchoCase{"Bootloader", {"--code", "2"}, 1},
        // "I1." unanswered, then ":e1" CR in discovery and again for the version.
        EchoCase{"Application", {"--code", "2", "--application"}, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor::clitest
