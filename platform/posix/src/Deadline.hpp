// A point on the monotonic clock that an operation must not wait past.
#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

#include "velkor/platform.hpp"

namespace velkor::posix {

class Deadline {
 public:
  static Deadline Never() { return Deadline(INT64_MAX); }
  static Deadline InMicros(std::int64_t us) { return Deadline(os::MonotonicMicros() + us); }
  static Deadline InMillis(std::uint64_t ms) {
    // Multiplier * count + constant can exceed any real wait; keep it finite.
    constexpr std::uint64_t kLongest = 1ull << 40;
    return InMicros(static_cast<std::int64_t>(std::min(ms, kLongest) * 1000));
  }

  bool IsNever() const { return at_ == INT64_MAX; }
  std::int64_t RemainingMicros() const {
    return IsNever() ? INT64_MAX : std::max<std::int64_t>(0, at_ - os::MonotonicMicros());
  }
  bool Passed() const { return RemainingMicros() == 0; }
  // For poll(): -1 waits without end; a part of a millisecond counts whole.
  int PollMillis() const {
    if (IsNever()) return -1;
    const std::int64_t ms = (RemainingMicros() + 999) / 1000;
    return static_cast<int>(std::min<std::int64_t>(ms, INT_MAX));
  }
  friend const Deadline& Earlier(const Deadline& a, const Deadline& b) {
    return a.at_ <= b.at_ ? a : b;
  }

 private:
  explicit Deadline(std::int64_t at) : at_(at) {}
  std::int64_t at_;
};

}  // namespace velkor::posix
