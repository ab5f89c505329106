// The Win32-shaped serial calls over termios. A handle is an entry of the
// port table; descriptors are non-blocking and every wait is a poll() against
// a monotonic deadline, so no call waits past the time-outs of its record.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "Deadline.hpp"
#include "Host.hpp"
#include "IdlePlan.hpp"
#include "LineSettings.hpp"
#include "PortTable.hpp"
#include "velkor/PortIdentity.hpp"
#include "velkor/PortNames.hpp"
#include "velkor/platform.hpp"

namespace velkor::os {

using posix::Deadline;
using posix::FindPort;
using posix::PortState;

namespace {
constexpr std::uint32_t kMaxDword = 0xFFFFFFFF;
constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;

OsError Errno(int code) { return {code, std::strerror(code)}; }

void SetModemLines(int fd, int lines, bool raise) {
  // A pseudo-terminal has no modem lines and refuses; nothing to do then.
  ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &lines);
}

void PauseMicros(std::int64_t us) {
  timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

constexpr std::int32_t kMaxVmin = 255;

// Sets the line's VMIN, only when it changes: every change reaches the
// driver. Reads take whatever is queued whatever VMIN says (the descriptor
// does not block); only a poll for input waits for VMIN bytes.
bool SetVmin(THandle h, PortState& port, std::int32_t vmin) {
  if (port.vmin == vmin) return true;
  termios t{};
  if (tcgetattr(port.fd, &t) != 0) return false;
  t.c_cc[VMIN] = static_cast<cc_t>(vmin);
  if (tcsetattr(port.fd, TCSANOW, &t) != 0) return false;
  port.vmin = static_cast<std::uint8_t>(vmin);
  return posix::UpdatePort(h, port);
}

// When `count` characters written from now have left at `baud`: 10 bits a
// character (8N1).
Deadline WireTime(std::uint32_t count, std::uint32_t baud) {
  if (baud == 0) return Deadline::InMicros(0);
  return Deadline::InMicros(
      static_cast<std::int64_t>((std::uint64_t{count} * 10'000'000 + baud - 1) / baud));
}

// Waits for `events` on fd until the deadline. False when the line is gone.
bool PollFor(int fd, short events, const Deadline& until) {
  pollfd p{fd, events, 0};
  const int r = poll(&p, 1, until.PollMillis());
  if (r < 0) return errno == EINTR;
  return r == 0 || (p.revents & kGone) == 0;
}

// Win32's ReadFile time-outs: the total time allowed, and whether the call
// returns as soon as it has any byte.
struct ReadPlan {
  Deadline total = Deadline::Never();
  std::uint32_t interval = 0;
  bool anyByte = false;
};

ReadPlan PlanRead(const TCommTimeouts& t, std::uint32_t count) {
  ReadPlan plan;
  if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == 0 &&
      t.ReadTotalTimeoutConstant == 0) {
    plan.total = Deadline::InMicros(0);  // what is queued, at once
  } else if (t.ReadIntervalTimeout == kMaxDword && t.ReadTotalTimeoutMultiplier == kMaxDword &&
             t.ReadTotalTimeoutConstant > 0 && t.ReadTotalTimeoutConstant < kMaxDword) {
    plan.total = Deadline::InMillis(t.ReadTotalTimeoutConstant);
    plan.anyByte = true;
  } else {
    const std::uint64_t ms =
        std::uint64_t{t.ReadTotalTimeoutMultiplier} * count + t.ReadTotalTimeoutConstant;
    if (ms != 0) plan.total = Deadline::InMillis(ms);
    plan.interval = t.ReadIntervalTimeout;
  }
  return plan;
}
}  // namespace

std::string DevicePathOf(const PortId& port) {
  if (port.IsPath()) return port.path;
  if (port.number < 1 || port.number > INT_MAX) return {};
  return posix::ResolveComPort(static_cast<int>(port.number)).value_or(std::string());
}

std::vector<PortInfo> ListPorts() { return posix::ListPortInfo(posix::ListingTree()); }

THandle OpenPort(const PortId& port, OsError& error) {
  error = {};
  const std::string device = DevicePathOf(port);
  if (device.empty()) {
    error = {ENOENT, "no device has this COM number"};
    return INVALID_HANDLE_VALUE;
  }
  // Checked before the open: opening a terminal can already move its
  // modem lines under another program's feet.
  // Its lock goes with the last copy: on a refusal, when this returns.
  const std::optional<posix::Claim> claim = posix::ClaimDevice(device, error);
  if (!claim) return INVALID_HANDLE_VALUE;
  const auto refuse = [&](int fd, OsError why) {
    if (fd >= 0) close(fd);
    error = std::move(why);
    return INVALID_HANDLE_VALUE;
  };
  // Non-blocking, so a port without carrier cannot hold up the open.
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(fd, Errno(errno));
  struct stat st {};
  termios t{};
  // The name may have been pointed elsewhere since it was checked.
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode) || st.st_rdev != claim->device) {
    return refuse(fd, {ENOTTY, "not a serial device"});
  }
  if (tcgetattr(fd, &t) != 0) return refuse(fd, Errno(errno));
  // Another loader of this machine whose lock files went elsewhere.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return refuse(fd, {EBUSY, "in use by another program"});
  ioctl(fd, TIOCEXCL);
  posix::MakeRaw(t);
  if (tcsetattr(fd, TCSANOW, &t) != 0) {
    const OsError why = Errno(errno);
    ioctl(fd, TIOCNXCL);
    return refuse(fd, why);
  }
  SetModemLines(fd, TIOCM_DTR | TIOCM_RTS, false);

  posix::host::SharpenTimers();
  PortState state;
  state.fd = fd;
  state.lowLatencySet = posix::host::RequestLowLatency(fd);
  state.claim = *claim;
  state.dcb.fDtrControl = DTR_CONTROL_DISABLE;
  state.dcb.fRtsControl = RTS_CONTROL_DISABLE;
  posix::ReadLine(t, state.dcb);
  error.text = claim->note;
  return posix::AddPort(state);
}

std::vector<OsError> FindOtherHolders(const std::vector<PortId>& ports) {
  // COM numbers resolved in one listing: a scan asks for 255 of them.
  std::map<std::int64_t, std::string> numbered;
  if (std::any_of(ports.begin(), ports.end(), [](const PortId& p) { return !p.IsPath(); })) {
    for (const posix::ComPortEntry& e : posix::ListComPorts()) numbered[e.number] = e.device;
  }
  std::vector<posix::Claim> claims;
  std::vector<std::size_t> claimOf(ports.size(), SIZE_MAX);
  for (std::size_t i = 0; i < ports.size(); ++i) {
    std::string device = ports[i].path;
    if (!ports[i].IsPath()) {
      const auto it = numbered.find(ports[i].number);
      if (it == numbered.end()) continue;
      device = it->second;
    }
    if (auto claim = posix::DescribeDevice(device)) {
      claimOf[i] = claims.size();
      claims.push_back(std::move(*claim));
    }
  }
  const std::vector<OsError> held = posix::FindHolders(claims);
  std::vector<OsError> out(ports.size());
  for (std::size_t i = 0; i < ports.size(); ++i) {
    if (claimOf[i] != SIZE_MAX) out[i] = held[claimOf[i]];
  }
  return out;
}

bool GetCommState(THandle h, TDCB& dcb) {
  const std::optional<PortState> port = FindPort(h);
  termios t{};
  if (!port || tcgetattr(port->fd, &t) != 0) return false;
  dcb = port->dcb;
  posix::ReadLine(t, dcb);
  return true;
}

bool SetCommState(THandle h, const TDCB& dcb) {
  std::optional<PortState> port = FindPort(h);
  termios before{};
  if (!port || tcgetattr(port->fd, &before) != 0) return false;
  termios t = before;
  if (!posix::WriteLine(dcb, t) || tcsetattr(port->fd, TCSANOW, &t) != 0) return false;
  // tcsetattr succeeds when any part applied (a pseudo-terminal, say, keeps
  // 8 bits without parity): a record the driver did not take fails whole.
  constexpr tcflag_t kFrame = CSIZE | PARENB | PARODD | CSTOPB | posix::host::kHardwareFlow;
  termios applied{};
  if (tcgetattr(port->fd, &applied) != 0 || cfgetospeed(&applied) != cfgetospeed(&t) ||
      (applied.c_cflag & kFrame) != (t.c_cflag & kFrame)) {
    tcsetattr(port->fd, TCSANOW, &before);
    return false;
  }
  SetModemLines(port->fd, TIOCM_DTR, dcb.fDtrControl != DTR_CONTROL_DISABLE);
  SetModemLines(port->fd, TIOCM_RTS, dcb.fRtsControl != RTS_CONTROL_DISABLE);
  port->dcb = dcb;
  return posix::UpdatePort(h, *port);
}

bool GetCommTimeouts(THandle h, TCommTimeouts& t) {
  const std::optional<PortState> port = FindPort(h);
  if (!port) return false;
  t = port->timeouts;
  return true;
}

bool SetCommTimeouts(THandle h, const TCommTimeouts& t) {
  std::optional<PortState> port = FindPort(h);
  if (!port) return false;
  port->timeouts = t;
  return posix::UpdatePort(h, *port);
}

bool EscapeCommFunction(THandle h, TEscape f) {
  const std::optional<PortState> port = FindPort(h);
  if (!port || (f != TEscape::SETRTS && f != TEscape::CLRRTS)) return false;
  int lines = TIOCM_RTS;
  return ioctl(port->fd, f == TEscape::SETRTS ? TIOCMBIS : TIOCMBIC, &lines) == 0;
}

bool ClearCommError(THandle h, std::uint32_t& errors, TComStat& stat) {
  const std::optional<PortState> port = FindPort(h);
  int in = 0;
  int out = 0;
  // A line that has gone away refuses both queries.
  if (!port || ioctl(port->fd, FIONREAD, &in) != 0 || ioctl(port->fd, TIOCOUTQ, &out) != 0) {
    return false;
  }
  errors = 0;
  stat.cbInQue = static_cast<std::uint32_t>(in);
  stat.cbOutQue = static_cast<std::uint32_t>(out);
  return true;
}

bool PurgeComm(THandle h, std::uint32_t flags) {
  const std::optional<PortState> port = FindPort(h);
  constexpr std::uint32_t kRx = PURGE_RXABORT | PURGE_RXCLEAR;
  constexpr std::uint32_t kTx = PURGE_TXABORT | PURGE_TXCLEAR;
  if (!port || (flags & ~(kRx | kTx)) != 0) return false;
  const bool rx = (flags & kRx) != 0;
  const bool tx = (flags & kTx) != 0;
  if (!rx && !tx) return true;
  return tcflush(port->fd, rx && tx ? TCIOFLUSH : (rx ? TCIFLUSH : TCOFLUSH)) == 0;
}

bool ReadFile(THandle h, void* buf, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  std::optional<PortState> port = FindPort(h);
  if (!port) return false;
  if (count == 0) return true;
  const ReadPlan plan = PlanRead(port->timeouts, count);
  auto* bytes = static_cast<unsigned char*>(buf);
  Deadline gap = Deadline::Never();
  bool gone = false;
  for (;;) {
    const ssize_t n = read(port->fd, bytes + done, count - done);
    if (n > 0) {
      done += static_cast<std::uint32_t>(n);
      if (done == count || plan.anyByte) return true;
      if (plan.interval != 0) gap = Deadline::InMillis(plan.interval);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // An empty queue reads as 0 bytes (VMIN 0) or EAGAIN; EIO or a hang-up
    // means the line is gone. Bytes already taken are still delivered.
    if ((n < 0 && errno != EAGAIN) || gone) return done > 0;
    const Deadline& until = Earlier(plan.total, gap);
    if (until.Passed()) return true;
    // The time-outs count from each byte: wake for every one.
    SetVmin(h, *port, 0);
    gone = !PollFor(port->fd, POLLIN, until);
  }
}

bool WriteFile(THandle h, const void* buf, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  const std::optional<PortState> port = FindPort(h);
  if (!port) return false;
  if (count == 0) return true;
  const TCommTimeouts& t = port->timeouts;
  const std::uint64_t ms =
      std::uint64_t{t.WriteTotalTimeoutMultiplier} * count + t.WriteTotalTimeoutConstant;
  const Deadline total = ms == 0 ? Deadline::Never() : Deadline::InMillis(ms);
  const Deadline onWire = WireTime(count, port->dcb.BaudRate);
  const auto* bytes = static_cast<const unsigned char*>(buf);
  std::uint32_t sent = 0;
  while (sent < count) {
    const ssize_t n = write(port->fd, bytes + sent, count - sent);
    if (n > 0) {
      sent += static_cast<std::uint32_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    if (total.Passed()) break;
    if (!PollFor(port->fd, POLLOUT, total)) return false;
  }
  // A Win32 write ends when its bytes have left, and the protocol times its
  // pauses from then: wait for the driver's queue to empty.
  for (;;) {
    int queued = 0;
    if (ioctl(port->fd, TIOCOUTQ, &queued) != 0) return false;
    if (queued <= 0) break;
    if (total.Passed()) {
      // Timed out: what has not left is dropped, as a Win32 write drops it.
      tcflush(port->fd, TCOFLUSH);
      done = sent - std::min(sent, static_cast<std::uint32_t>(queued));
      return true;
    }
    PauseMicros(std::min<std::int64_t>(1000, total.RemainingMicros()));
  }
  // The last bytes may still sit in the UART's own buffer.
  tcdrain(port->fd);
  // A pseudo-terminal, or an adapter that buffers in its own driver, reports
  // an empty queue at once: the bytes are on the wire for their wire time.
  const std::int64_t left = Earlier(onWire, total).RemainingMicros();
  if (left > 0) PauseMicros(left);
  done = sent;
  return true;
}

bool CloseHandle(THandle h) {
  // The claim's lock goes with `port`, once the descriptor is closed.
  const std::optional<PortState> port = posix::RemovePort(h);
  if (!port) return false;
  if (port->lowLatencySet) posix::host::RestoreLatency(port->fd);
  ioctl(port->fd, TIOCNXCL);
  // Linux frees the descriptor even when close reports EINTR.
  return close(port->fd) == 0 || errno == EINTR;
}

std::int64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

void SleepUntil(std::int64_t untilUs) {
  const timespec until{static_cast<time_t>(untilUs / 1000000),
                       static_cast<long>(untilUs % 1000000) * 1000};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void ExpectInput(THandle h, std::int64_t dueUs, std::int64_t deadlineUs) {
  std::optional<PortState> port = FindPort(h);
  if (!port) return;
  port->replyDueUs = dueUs;
  port->deadlineUs = deadlineUs;
  posix::UpdatePort(h, *port);
}

void WaitForInput(THandle h, std::int32_t queued, std::int32_t awaited, std::uint32_t maxMs) {
  const std::int64_t start = MonotonicMicros();
  std::optional<PortState> port = FindPort(h);
  const std::int64_t maxUs = std::int64_t{std::max<std::uint32_t>(maxMs, 1)} * 1000;
  if (!port || queued < 0) return PauseMicros(maxUs);
  if (queued >= awaited) return;
  const posix::IdlePlan plan = posix::PlanIdle(start, maxUs, port->replyDueUs, port->deadlineUs);
  // With VTIME 0, poll() reports input once VMIN bytes are queued, so the
  // sleep lasts until the whole reply is there. VMIN counts up to 255: a
  // longer reply wakes at 255 queued, and then steps a millisecond at a time.
  const std::int32_t minimum = std::min<std::int32_t>(awaited, kMaxVmin);
  if (plan.sleepUs > 0) {
    if (queued < minimum && SetVmin(h, *port, minimum)) {
      pollfd p{port->fd, POLLIN, 0};
      const int r = posix::host::PollMicros(p, plan.sleepUs);
      // Input, or a signal the caller must see. A line that has gone away
      // polls ready at once: sleep out the rest so the caller does not spin.
      if ((r > 0 && (p.revents & kGone) == 0) || (r < 0 && errno == EINTR)) return;
      if (r > 0) return PauseMicros(std::max<std::int64_t>(0, start + maxUs - MonotonicMicros()));
    } else {
      PauseMicros(std::min<std::int64_t>(plan.sleepUs, 1000));
      if (plan.sleepUs > 1000) return;
    }
  }
  const std::int64_t spinEnd = start + plan.sleepUs + plan.spinUs;
  while (MonotonicMicros() < spinEnd) {
    int count = 0;
    if (ioctl(port->fd, FIONREAD, &count) != 0 || count >= awaited) return;
  }
}

}  // namespace velkor::os
