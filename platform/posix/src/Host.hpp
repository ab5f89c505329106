// The few things that differ between POSIX hosts. Everything else in this
// platform uses plain POSIX calls.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <termios.h>
#include <time.h>

#include <cstdint>
#include <utility>

#if defined(__linux__)
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#endif

namespace velkor::posix::host {

inline constexpr bool kIsMacOS =
#if defined(__APPLE__)
    true;
#else
    false;
#endif

inline unsigned Major(dev_t d) { return major(d); }
inline unsigned Minor(dev_t d) { return minor(d); }

// Hardware flow control is not in POSIX, but Linux and macOS both have it.
inline constexpr tcflag_t kHardwareFlow = CRTSCTS;

// Line rates termios can name, in bits per second.
inline constexpr std::pair<std::uint32_t, speed_t> kRates[] = {
    {50, B50},         {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},       {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},
#if defined(B460800)
    {460800, B460800},
#endif
#if defined(B921600)
    {921600, B921600},
#endif
};

// Asks the driver to hand over received bytes without its usual delay (an
// FTDI adapter's latency timer goes to 1 ms). True when this changed the
// driver's setting, which then outlives the port unless RestoreLatency puts
// it back. A driver without that mode (or a pseudo-terminal) refuses, which
// is fine.
inline bool RequestLowLatency(int fd) {
#if defined(__linux__)
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) != 0 || (ss.flags & ASYNC_LOW_LATENCY) != 0) return false;
  ss.flags |= ASYNC_LOW_LATENCY;
  return ioctl(fd, TIOCSSERIAL, &ss) == 0;
#else
  (void)fd;
  return false;
#endif
}

// Timers of the calling thread end when asked, not up to 50 us later as
// Linux lets them by default so that wake-ups coalesce: every pause and
// every write of the protocol would otherwise run that much long.
inline void SharpenTimers() {
#if defined(__linux__)
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

// poll() on one descriptor for at most `us` microseconds. Where only
// poll() exists, the time counts in whole milliseconds, rounded up.
inline int PollMicros(pollfd& p, std::int64_t us) {
#if defined(__linux__)
  const timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  return ppoll(&p, 1, &ts, nullptr);
#else
  return poll(&p, 1, static_cast<int>((us + 999) / 1000));
#endif
}

// The driver's usual delay again, after RequestLowLatency changed it.
inline void RestoreLatency(int fd) {
#if defined(__linux__)
  serial_struct ss{};
  if (ioctl(fd, TIOCGSERIAL, &ss) == 0 && (ss.flags & ASYNC_LOW_LATENCY) != 0) {
    ss.flags &= ~ASYNC_LOW_LATENCY;
    ioctl(fd, TIOCSSERIAL, &ss);
  }
#else
  (void)fd;
#endif
}

}  // namespace velkor::posix::host
