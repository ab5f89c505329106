// velkor-loader.exe asks for the 1 ms timer for as long as it runs, as the
// window does: reply waits idle a millisecond at a time and the protocol's
// pauses are 20 to 500 ms, which the default 15.6 ms tick would stretch.
#include <windows.h>

#include <timeapi.h>

namespace {

class TimerResolution {
 public:
  TimerResolution() { ::timeBeginPeriod(1); }
  ~TimerResolution() { ::timeEndPeriod(1); }
  TimerResolution(const TimerResolution&) = delete;
  TimerResolution& operator=(const TimerResolution&) = delete;
};

const TimerResolution kTimer;

}  // namespace
