// velkor-sim as a program: it serves the model on its pseudo-terminal at the
// rates it was given, keeps serving across the loader's many closes, links
// the port for as long as it runs, writes the images it received, and
// refuses bad options. Talks only to the terminals it creates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "RecordingSurface.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/testing/EchoTiming.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/TempDir.hpp"
#include "velkor/testing/Wait.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velkor::testing::ReadFileBytes;
using velkor::testing::SimProcess;
using velkor::testing::TempDir;
using velkor::testing::WaitUntil;

// velkor-sim with a config home of the test's own and nothing else in its
// environment.
class Sim : public SimProcess {
 public:
  Sim(const std::vector<std::string>& args, const fs::path& configHome)
      : SimProcess(VELKOR_SIM_EXE, args,
                   {"XDG_CONFIG_HOME=" + configHome.string(), "HOME=/nonexistent"}) {}
};

// The loader's side of the terminal: raw, at a rate. The descriptor does not
// block: velkor-sim drops what is queued towards a port the loader closed, so
// input that poll() saw may be gone by the read, and a blocking read would
// then wait for bytes that never come.
class Terminal {
 public:
  Terminal(const std::string& path, speed_t rate)
      : path_(path), fd_(open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK)) {
    if (fd_ < 0) return;
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, rate);
    tcsetattr(fd_, TCSANOW, &t);
  }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (fd_ < 0) return;
    if (exclusive_) ioctl(fd_, TIOCNXCL);
    close(fd_);
  }
  bool IsOpen() const { return fd_ >= 0; }
  // Holds the port as the loader does, until it closes it.
  void TakeExclusively() { exclusive_ = ioctl(fd_, TIOCEXCL) == 0; }

  // Reads until nothing has come for `quietMs`, or for `capMs` in all.
  // Returns the count read.
  std::size_t DrainUntilQuiet(int quietMs, int capMs) {
    std::size_t total = 0;
    const auto cap = Clock::now() + std::chrono::milliseconds(capMs);
    auto quietFrom = Clock::now();
    while (Clock::now() < cap && Clock::now() - quietFrom < std::chrono::milliseconds(quietMs)) {
      char buf[4096];
      const std::size_t n = ReadSome(buf, sizeof buf, 20);
      if (n > 0) {
        total += n;
        quietFrom = Clock::now();
      }
    }
    return total;
  }

  // Sends `bytes` and collects what comes back until `want` bytes or `ms`.
  // A terminal that does not take the bytes within `ms` fails the test.
  std::string Ask(const std::string& bytes, std::size_t want, int ms = 2000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = write(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        ADD_FAILURE() << "writing to " << path_ << ": " << std::strerror(errno);
        return "?";
      }
      if (Clock::now() >= deadline) {
        ADD_FAILURE() << path_ << " took " << sent << " of " << bytes.size() << " bytes in " << ms
                      << " ms";
        return "?";
      }
      pollfd p{fd_, POLLOUT, 0};
      poll(&p, 1, 20);
    }
    std::string got;
    while (got.size() < want && Clock::now() < deadline) {
      char buf[64];
      got.append(buf, ReadSome(buf, std::min(sizeof buf, want - got.size()), 20));
    }
    return got;
  }

 private:
  // What is queued, up to `size` bytes, waiting at most `ms` for the first.
  std::size_t ReadSome(char* buf, std::size_t size, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return 0;
    const ssize_t n = read(fd_, buf, size);
    if (n > 0) return static_cast<std::size_t>(n);
    // A terminal whose far end has gone polls ready at once: do not spin.
    if (errno != EAGAIN && errno != EINTR)
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return 0;
  }

  std::string path_;
  int fd_;
  bool exclusive_ = false;
};

// CPU time a process has used so far, user and system.
std::chrono::milliseconds CpuTime(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The fields after the command name in parentheses; utime and stime are
  // the 12th and 13th of those.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long ticks = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i >= 12) ticks += std::stol(field);
  }
  return std::chrono::milliseconds(ticks * 1000 / sysconf(_SC_CLK_TCK));
}

int RunToEnd(const std::vector<std::string>& args, const fs::path& home) {
  Sim sim(args, home);
  return sim.Wait();
}

TEST(Program, AnswersAtItsRatesAcrossReopens) {
  TempDir home;
  Sim sim({"--code", "2", "--rates", "115200,9600", "--quiet"}, home.Path());
  ASSERT_TRUE(sim.PtyPath().starts_with("/dev/pts/")) << sim.PtyPath();
  {
    Terminal t(sim.PtyPath(), B115200);
    ASSERT_TRUE(t.IsOpen());
    EXPECT_EQ(t.Ask("I1.", 2), std::string("\x02."));
  }
  {
    Terminal t(sim.PtyPath(), B38400);
    EXPECT_EQ(t.Ask("I1.", 2, 300), "");  // not a rate it listens at
  }
  {
    Terminal t(sim.PtyPath(), B9600);
    EXPECT_EQ(t.Ask("I1.", 2), std::string("\x02."));
  }
  EXPECT_EQ(sim.Stop(), 0);
}

// --latency holds every byte towards the loader back, the echo as well as
// the reply; --sent-out stamps each write on the monotonic clock.
TEST(Program, LatencyHoldsTheLineBackAndTheSentLogStampsIt) {
  constexpr std::int64_t kLatencyUs = 30'000;
  TempDir home;
  const fs::path sent = home.Path() / "sent.log";
  Sim sim({"--code", "2", "--echo", "--latency", std::to_string(kLatencyUs), "--sent-out",
           sent.string(), "--quiet"},
          home.Path());
  Terminal t(sim.PtyPath(), B115200);
  ASSERT_TRUE(t.IsOpen());
  const auto asked =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count();
  EXPECT_EQ(t.Ask("I1.", 5), std::string("I1.\x02."));
  ASSERT_EQ(sim.Stop(), 0);

  const auto chunks = velkor::testing::ReadSentLog(sent);
  ASSERT_FALSE(chunks.empty());
  std::string bytes;
  for (const auto& c : chunks) {
    EXPECT_GE(c.atUs, asked + kLatencyUs) << "sent before its latency was over";
    bytes += c.bytes;
  }
  EXPECT_EQ(bytes, std::string("I1.\x02."));
}

// --wake-early keeps it awake before each byte is due, and still no byte
// leaves before its time: at 9600 wire-paced, the reply's first character
// comes after the request's three, the turnaround and its own.
TEST(Program, WakingEarlySendsNoByteBeforeItIsDue) {
  constexpr std::int64_t kReplyDelayUs = 5'000;
  constexpr std::int64_t kCharUs = 10'000'000 / 9600;
  TempDir home;
  const fs::path sent = home.Path() / "sent.log";
  Sim sim({"--code", "2", "--rates", "9600", "--wire-paced", "--reply-delay",
           std::to_string(kReplyDelayUs), "--wake-early", "4000", "--sent-out", sent.string(),
           "--quiet"},
          home.Path());
  Terminal t(sim.PtyPath(), B9600);
  ASSERT_TRUE(t.IsOpen());
  const auto asked =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
          .count();
  EXPECT_EQ(t.Ask("I1.", 2), std::string("\x02."));
  ASSERT_EQ(sim.Stop(), 0);

  const auto chunks = velkor::testing::ReadSentLog(sent);
  std::string bytes;
  for (const auto& c : chunks) {
    const auto due =
        asked + 3 * kCharUs + kReplyDelayUs + static_cast<std::int64_t>(bytes.size() + 1) * kCharUs;
    EXPECT_GE(c.atUs, due) << "byte " << bytes.size() << " sent early";
    bytes += c.bytes;
  }
  EXPECT_EQ(bytes, std::string("\x02."));
}

TEST(Program, LinksThePortWhileItRunsAndLeavesOthersAlone) {
  TempDir home;
  const fs::path ports = home.Path() / "velkor-loader" / "ports";
  {
    Sim sim({"--code", "2", "--link", "7", "--quiet"}, home.Path());
    ASSERT_FALSE(sim.PtyPath().empty());
    EXPECT_EQ(fs::read_symlink(ports / "com7"), sim.PtyPath());
    Terminal t((ports / "com7").string(), B115200);
    EXPECT_EQ(t.Ask("I1.", 2), std::string("\x02."));
    EXPECT_EQ(sim.Stop(), 0);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(ports / "com7")));

  std::ofstream(ports / "com8") << "mine";
  Sim refused({"--code", "2", "--link", "8", "--quiet"}, home.Path());
  EXPECT_EQ(refused.PtyPath(), "");
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ports / "com8")));
}

TEST(Program, TakesOverTheLinkOfADeadSimulatorOnly) {
  TempDir home;
  const fs::path ports = home.Path() / "velkor-loader" / "ports";
  Sim killed({"--code", "2", "--link", "7", "--quiet"}, home.Path());
  ASSERT_FALSE(killed.PtyPath().empty());
  EXPECT_TRUE(fs::exists(ports / ".com7.pid"));
  kill(killed.Pid(), SIGKILL);
  killed.Wait();
  ASSERT_TRUE(fs::is_symlink(ports / "com7"));  // left behind

  // The next one often gets the dead one's terminal number as well.
  Sim next({"--code", "4", "--link", "7", "--quiet"}, home.Path());
  ASSERT_FALSE(next.PtyPath().empty()) << "refused the stale link";
  EXPECT_EQ(fs::read_symlink(ports / "com7"), next.PtyPath());
  pid_t owner = 0;
  std::ifstream(ports / ".com7.pid") >> owner;
  EXPECT_EQ(owner, next.Pid());
  {
    Terminal t((ports / "com7").string(), B115200);
    EXPECT_EQ(t.Ask("I1.", 2), std::string("\x04."));
  }

  // A live owner keeps its link.
  Sim refused({"--code", "2", "--link", "7", "--quiet"}, home.Path());
  EXPECT_EQ(refused.PtyPath(), "");
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_EQ(fs::read_symlink(ports / "com7"), next.PtyPath());

  EXPECT_EQ(next.Stop(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(ports / "com7")));
  EXPECT_FALSE(fs::exists(ports / ".com7.pid"));
}

// A flood far larger than the terminal holds: the simulator neither spins
// nor stops hearing signals while the bytes wait, and a loader's close
// drops what it has not taken.
TEST(Program, FloodLeavesItIdleAndStoppable) {
  for (const bool exclusive : {true, false}) {
    SCOPED_TRACE(exclusive ? "closed by a loader" : "left unread");
    TempDir home;
    Sim sim({"--code", "2", "--quiet", "--fault", "flood:identify,count=1000000,times=1"},
            home.Path());
    ASSERT_FALSE(sim.PtyPath().empty());
    {
      Terminal t(sim.PtyPath(), B115200);
      if (exclusive) t.TakeExclusively();
      EXPECT_EQ(t.Ask("I1.", 1000, 10'000).substr(0, 4), std::string("\x02.UU"));
    }
    if (exclusive) {
      // What was already in the terminal may still come; then nothing more.
      Terminal t(sim.PtyPath(), B115200);
      EXPECT_LT(t.DrainUntilQuiet(300, 5000), 1'000'000u);
      EXPECT_EQ(t.Ask("I1.", 2), std::string("\x02."));
    }
    // A spinning simulator takes most of a core even on a busy machine, an
    // idle one next to nothing: 30 % of a long window tells them apart.
    const auto before = CpuTime(sim.Pid());
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    EXPECT_LT((CpuTime(sim.Pid()) - before).count(), wall.count() * 3 / 10)
        << "busy while the flood waits";
    EXPECT_EQ(sim.Stop(), 0) << "did not end on SIGTERM within 5 s";
  }
}

// Every code's sample file passes the loader's checks for that controller:
// the profile's size, and a code byte that its folding accepts.
TEST(Program, MakeImageWritesAFileTheLoaderAccepts) {
  TempDir home;
  velkor::testing::RecordingSurface surface;
  velkor::TCOMPort port;
  velkor::TDeviceProfile profile;
  velkor::TfUpdate loader(surface, port, profile);
  const fs::path file = home.Path() / "s.vkr";
  for (int code : {3, 26, 33, 40, 47, 166, 172, 180, 2, 32, 165, 164, 182, 129, 160, 163, 11}) {
    SCOPED_TRACE(code);
    ASSERT_EQ(RunToEnd({"make-image", "--code", std::to_string(code), "--out", file.string()},
                       home.Path()),
              0);
    const int folded = velkor::TfUpdate::NormalizeControllerCode(code);
    ASSERT_TRUE(loader.SelectDeviceProfile(folded));
    const auto bytes = ReadFileBytes(file);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(profile.FirmwareSize));
    EXPECT_EQ(
        velkor::TfUpdate::NormalizeFileCode(bytes[static_cast<std::size_t>(profile.IdOffset)]),
        folded);
  }
}

TEST(Program, WritesTheImageOfACompletedMcu) {
  TempDir home;
  const fs::path out = home.Path() / "mcu.bin";
  Sim sim({"--code", "2", "--image-out", out.string(), "--quiet"}, home.Path());
  Terminal t(sim.PtyPath(), B9600);
  EXPECT_EQ(t.Ask("P1.", 1), "+");
  EXPECT_EQ(t.Ask(std::string(32, '7'), 3), "70.");  // sixteen 0x77: sum 0x70
  t.Ask("X", 0, 0);
  WaitUntil([&] { return ReadFileBytes(out).size() >= 0x5000; });
  const auto image = ReadFileBytes(out);
  ASSERT_EQ(image.size(), 0x5000u);
  EXPECT_EQ(image[0x1FF], 0xFF);
  EXPECT_EQ(image[0x200], 0x77);
  EXPECT_EQ(image[0x20F], 0x77);
  EXPECT_EQ(image[0x210], 0xFF);
  EXPECT_EQ(sim.Stop(), 0);
}

TEST(Program, MakeImageAndUsageErrors) {
  TempDir home;
  const fs::path file = home.Path() / "s.vkr";
  EXPECT_EQ(
      RunToEnd({"make-image", "--code", "9", "--out", file.string(), "--seed", "4"}, home.Path()),
      0);
  EXPECT_EQ(ReadFileBytes(file), velkor::sim::MakeSampleImage(9, 4));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"make-image", "--code", "12", "--out", file.string()},
        {"--code", "256"},
        {"--fault", "silent:nowhere"},
        {"--app-version", "2"},
        {"--app-reply", "0123"},
        {"--app-version", "2.1", "--app-reply", "020120"},
        {"--version", "2.1", "--app-reply", "020120"},
        {"--version", "2.1", "--app-version", "2.1"},
        {"--link", "0"},
        {"--bogus"}}) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(RunToEnd(args, home.Path()), 2) << line;
  }
}

}  // namespace
