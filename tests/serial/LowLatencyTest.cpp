// The driver's low-latency mode (an FTDI adapter's latency timer at 1 ms)
// lasts while the loader has the port open and is put back as it was when
// the port closes. A pseudo-terminal has no such mode, so this program
// stands in for the driver: its own ioctl() answers TIOCGSERIAL and
// TIOCSSERIAL for the terminals a test names and logs every call; all other
// requests go on to the C library.
#include <dlfcn.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdarg>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "velkor/ComPort.hpp"
#include "velkor/testing/Pty.hpp"

namespace {

struct Call {
  unsigned long request;
  int flags;  // the flags read or written
  bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os) {
  *os << (c.request == TIOCGSERIAL ? "get " : "set ") << std::hex << c.flags;
}

struct Device {
  int flags = 0;
  bool refusesSet = false;  // a driver that keeps its mode
  bool gone = false;        // unplugged: every request fails
  std::vector<Call> log;
};

struct Driver {
  std::mutex lock;
  std::map<dev_t, Device> devices;
};

Driver& TheDriver() {
  static Driver driver;
  return driver;
}

using IoctlFn = int (*)(int, unsigned long, ...);

int Serial(Device& d, unsigned long request, serial_struct* ss) {
  if (d.gone) {
    errno = EIO;
    return -1;
  }
  if (request == TIOCGSERIAL) {
    *ss = serial_struct{};
    ss->flags = d.flags;
    d.log.push_back({request, d.flags});
    return 0;
  }
  d.log.push_back({request, ss->flags});
  if (d.refusesSet) {
    errno = EINVAL;
    return -1;
  }
  d.flags = ss->flags;
  return 0;
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  if (request == TIOCGSERIAL || request == TIOCSSERIAL) {
    struct stat st {};
    if (fstat(fd, &st) == 0) {
      Driver& driver = TheDriver();
      std::lock_guard guard(driver.lock);
      const auto it = driver.devices.find(st.st_rdev);
      if (it != driver.devices.end()) {
        return Serial(it->second, request, static_cast<serial_struct*>(arg));
      }
    }
  }
  static const auto next = reinterpret_cast<IoctlFn>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, arg);
}

namespace velkor {
namespace {

using testing::Pty;

dev_t DeviceOf(const Pty& pty) {
  struct stat st {};
  EXPECT_EQ(fstat(pty.Slave(), &st), 0);
  return st.st_rdev;
}

void Install(const Pty& pty, const Device& device) {
  Driver& driver = TheDriver();
  std::lock_guard guard(driver.lock);
  driver.devices[DeviceOf(pty)] = device;
}

void Unplug(const Pty& pty) {
  Driver& driver = TheDriver();
  std::lock_guard guard(driver.lock);
  driver.devices[DeviceOf(pty)].gone = true;
}

Device Snapshot(const Pty& pty) {
  Driver& driver = TheDriver();
  std::lock_guard guard(driver.lock);
  return driver.devices[DeviceOf(pty)];
}

constexpr int kOther = ASYNC_SKIP_TEST | ASYNC_SPD_HI;  // bits that must survive
constexpr unsigned long kGet = TIOCGSERIAL;
constexpr unsigned long kSet = TIOCSSERIAL;

TEST(LowLatency, IsPutBackAsItWasWhenThePortCloses) {
  struct Case {
    const char* name;
    int flags;  // the driver's before the loader came
    bool refusesSet;
    bool goneBeforeClose;
    int whileOpen;  // the flags while the port is open
    int afterClose;
    std::vector<Call> closeCalls;
  } cases[] = {
      {"mode off",
       kOther,
       false,
       false,
       kOther | ASYNC_LOW_LATENCY,
       kOther,
       {{kGet, kOther | ASYNC_LOW_LATENCY}, {kSet, kOther}}},
      {"mode already on",
       kOther | ASYNC_LOW_LATENCY,
       false,
       false,
       kOther | ASYNC_LOW_LATENCY,
       kOther | ASYNC_LOW_LATENCY,
       {}},
      {"driver keeps its mode", kOther, true, false, kOther, kOther, {}},
      {"unplugged before the close",
       kOther,
       false,
       true,
       kOther | ASYNC_LOW_LATENCY,
       kOther | ASYNC_LOW_LATENCY,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    Install(pty, Device{c.flags, c.refusesSet, false, {}});
    TCOMPort port;
    port.SelectPort(pty.SlaveId());
    port.BaudRate = 115200;
    // Discovery opens a port many times: each close puts it back.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(port.Open()) << port.LastOpenError.text;
      EXPECT_EQ(Snapshot(pty).flags, c.whileOpen);
      const std::size_t opened = Snapshot(pty).log.size();
      if (c.goneBeforeClose) Unplug(pty);
      port.Close();
      const Device after = Snapshot(pty);
      EXPECT_EQ(after.flags, c.afterClose);
      EXPECT_EQ(std::vector<Call>(after.log.begin() + static_cast<std::ptrdiff_t>(opened),
                                  after.log.end()),
                c.closeCalls);
      if (c.goneBeforeClose) break;
    }
  }
}

// A port that is refused never has its mode touched.
TEST(LowLatency, AFailedOpenLeavesTheModeAlone) {
  Pty pty;
  Install(pty, Device{kOther, false, false, {}});
  TCOMPort holder;
  holder.SelectPort(pty.SlaveId());
  ASSERT_TRUE(holder.Open());
  const Device held = Snapshot(pty);
  TCOMPort other;
  other.SelectPort(pty.SlaveId());
  EXPECT_FALSE(other.Open());
  EXPECT_EQ(Snapshot(pty).log, held.log);
  holder.Close();
  EXPECT_EQ(Snapshot(pty).flags, kOther);
}

}  // namespace
}  // namespace velkor
