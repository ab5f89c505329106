// velkor-sim as a program: it serves the model on its pseudo-terminal at the
// rates it was given, keeps serving across the loader's many closes, links
// the port for as long as it runs, writes the images it received, and
// refuses bad options. Talks only to the terminals it creates.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "velkor/ControllerModel.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velkor::testing::ReadFileBytes;
using velkor::testing::SimProcess;
using velkor::testing::TempDir;

// velkor-sim with a config home of the test's own and nothing else in its
// environment.
class Sim : public SimProcess {
 public:
  Sim(const std::vector<std::string>& args, const fs::path& configHome)
      : SimProcess(VELKOR_SIM_EXE, args,
                   {"XDG_CONFIG_HOME=" + configHome.string(), "HOME=/nonexistent"}) {}
};

// The loader's side of the terminal: raw, at a rate.
class Terminal {
 public:
  Terminal(const std::string& path, speed_t rate) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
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
    if (fd_ >= 0) close(fd_);
  }
  bool IsOpen() const { return fd_ >= 0; }

  // Sends `bytes` and collects what comes back until `want` bytes or `ms`.
  std::string Ask(const std::string& bytes, std::size_t want, int ms = 2000) {
    if (write(fd_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return "?";
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (got.size() < want && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      char buf[64];
      const ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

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

TEST(Program, WritesTheImageOfACompletedMcu) {
  TempDir home;
  const fs::path out = home.Path() / "mcu.bin";
  Sim sim({"--code", "2", "--image-out", out.string(), "--quiet"}, home.Path());
  Terminal t(sim.PtyPath(), B9600);
  EXPECT_EQ(t.Ask("P1.", 1), "+");
  EXPECT_EQ(t.Ask(std::string(32, '7'), 3), "70.");  // sixteen 0x77: sum 0x70
  t.Ask("X", 0, 0);
  const auto deadline = Clock::now() + std::chrono::seconds(3);
  while (ReadFileBytes(out).size() < 0x5000 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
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
        {"--version", "2"},
        {"--app-reply", "0123"},
        {"--version", "2.1", "--app-reply", "020120"},
        {"--link", "0"},
        {"--bogus"}}) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(RunToEnd(args, home.Path()), 2) << line;
  }
}

}  // namespace
