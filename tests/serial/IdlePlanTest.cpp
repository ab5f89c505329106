// How an idle of a reply wait divides into sleep and spin around the time
// its reply is due: the spin stays within its window, whatever the inputs.
#include <gtest/gtest.h>

#include "IdlePlan.hpp"

namespace velkor::posix {
namespace {

constexpr std::int64_t kNow = 1'000'000;

struct PlanCase {
  const char* name;
  std::int64_t maxUs, dueUs, deadlineUs;
  std::int64_t sleepUs, spinUs;
};

class IdlePlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(IdlePlans, SleepThenSpin) {
  const PlanCase& c = GetParam();
  const IdlePlan plan = PlanIdle(kNow, c.maxUs, c.dueUs, c.deadlineUs);
  EXPECT_EQ(plan.sleepUs, c.sleepUs);
  EXPECT_EQ(plan.spinUs, c.spinUs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdlePlans,
    ::testing::Values(
        PlanCase{"NothingKnownSleepsTheWholeIdle", 20'000, 0, 0, 20'000, 0},
        PlanCase{"DueAfterTheIdleSleepsItAll", 20'000, kNow + 30'000, 0, 20'000, 0},
        PlanCase{"DueWithinWakesJustBeforeAndSpinsPastIt", 20'000, kNow + 5'000, 0,
                 5'000 - kSpinLeadUs, kSpinLeadUs + kSpinTailUs},
        PlanCase{"InsideTheWindowSpinsAtOnceToItsEnd", 20'000, kNow + 40, 0, 0, 40 + kSpinTailUs},
        PlanCase{"PastTheWindowSleepsAsWithoutAHint", 20'000, kNow - kSpinTailUs, 0, 20'000, 0},
        PlanCase{"TheIdleEndCutsTheSpin", 1'000, kNow + 1'000, 0, 1'000 - kSpinLeadUs, kSpinLeadUs},
        PlanCase{"TheDeadlineEndsTheIdleJustAfterIt", 20'000, 0, kNow + 7'500, 7'501, 0},
        PlanCase{"TheDeadlineCutsTheSpin", 20'000, kNow + 5'000, kNow + 5'000, 5'000 - kSpinLeadUs,
                 kSpinLeadUs + 1},
        PlanCase{"APassedDeadlineMakesNoIdle", 20'000, kNow + 10, kNow - 10, 0, 0}),
    [](const auto& info) { return info.param.name; });

TEST(IdlePlan, SpinsAtMostItsWindowWhereverTheIdleStarts) {
  // An unanswered five-second wait of 20 ms idles, its reply due after 3 ms:
  // one window of spinning in all.
  const std::int64_t due = kNow + 3'000;
  const std::int64_t deadline = kNow + 5'000'000;
  std::int64_t spun = 0;
  for (std::int64_t at = kNow; at <= deadline;) {
    const IdlePlan plan = PlanIdle(at, 20'000, due, deadline);
    EXPECT_GE(plan.sleepUs, 0);
    EXPECT_GE(plan.spinUs, 0);
    spun += plan.spinUs;
    at += plan.sleepUs + plan.spinUs;
    if (plan.sleepUs + plan.spinUs == 0) break;
  }
  EXPECT_EQ(spun, kSpinLeadUs + kSpinTailUs);
}

}  // namespace
}  // namespace velkor::posix
