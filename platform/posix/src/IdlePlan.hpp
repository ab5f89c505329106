// How one idle of a reply wait is spent: asleep until just before the reply
// is due, then looking without sleeping for a short while, so that a reply
// that comes on time is taken without the wake-up of a sleeping thread. The
// looking is bounded around the due time, so a reply that never comes costs
// the same few hundred microseconds of CPU however long its wait.
#pragma once

#include <algorithm>
#include <cstdint>

namespace velkor::posix {

// Early enough to be awake at the due time after the scheduler's usual delay.
inline constexpr std::int64_t kSpinLeadUs = 100;
// Late enough for a controller that answers a little later than the last.
inline constexpr std::int64_t kSpinTailUs = 150;

struct IdlePlan {
  std::int64_t sleepUs = 0;  // first, asleep until input or this passes
  std::int64_t spinUs = 0;   // then, awake and looking
};

// An idle that starts at nowUs and may last maxUs, for a wait whose reply is
// due at dueUs (0: not known) and whose deadline is deadlineUs (0: none). It
// ends just after the deadline, where the wait's own clock test ends it.
inline IdlePlan PlanIdle(std::int64_t nowUs, std::int64_t maxUs, std::int64_t dueUs,
                         std::int64_t deadlineUs) {
  std::int64_t end = nowUs + std::max<std::int64_t>(maxUs, 0);
  if (deadlineUs > 0) end = std::max(nowUs, std::min(end, deadlineUs + 1));
  IdlePlan plan{end - nowUs, 0};
  if (dueUs <= 0) return plan;
  const std::int64_t from = std::max(nowUs, dueUs - kSpinLeadUs);
  const std::int64_t to = std::min(end, dueUs + kSpinTailUs);
  if (from >= to) return plan;
  plan.sleepUs = from - nowUs;
  plan.spinUs = to - from;
  return plan;
}

}  // namespace velkor::posix
