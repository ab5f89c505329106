// velkor-loader against velkor-sim when the simulator's terminal goes away in
// the middle of a transfer, as an unplugged adapter does. For every family
// the update fails, and what the loader still waits once the line has gone
// (its pauses and the reply waits that run out, read from its own trace, so
// a busy machine does not change the sum) stays below 2 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "velkor/testing/Process.hpp"
#include "velkor/testing/TempDir.hpp"

namespace {

namespace fs = std::filesystem;
using velkor::testing::IsolatedEnvironment;
using velkor::testing::RunOptions;
using velkor::testing::RunProgram;
using velkor::testing::RunResult;
using velkor::testing::SimProcess;
using velkor::testing::TempDir;

// The trace's clock: the monotonic one, in microseconds.
std::int64_t MonotonicUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the loader waited, by its trace, from `fromUs` on: each pause as long
// as it was asked for, each reply wait that ran out as its time-out, each
// met wait as long as it took. `lines` gets those lines for the report.
struct WaitedAfter {
  std::int64_t ms = 0;
  bool ended = false;  // the trace has its end line
  std::string lines;
};

WaitedAfter WaitedAfterFrom(const fs::path& trace, std::int64_t fromUs) {
  WaitedAfter w;
  std::ifstream in(trace);
  std::int64_t waitStartUs = 0;
  std::int64_t waitLimitMs = 0;
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::int64_t us = 0;
    std::string since, kind;
    if (!(fields >> us >> since >> kind) || us < fromUs) continue;
    if (kind == "tx" || kind == "rx") continue;
    w.lines += line + "\n";
    if (kind == "pause") {
      // pause "NAME" MS ms
      const std::string rest = line.substr(line.rfind('"') + 1);
      w.ms += std::stoll(rest);
    } else if (kind == "wait") {
      // wait "NAME" N bytes S.SSS s
      std::istringstream rest(line.substr(line.rfind('"') + 1));
      std::string bytes;
      double seconds = 0;
      rest >> bytes >> bytes >> seconds;
      waitStartUs = us;
      waitLimitMs = static_cast<std::int64_t>(seconds * 1000 + 0.5);
    } else if (kind == "waited") {
      w.ms += line.find("timed-out") != std::string::npos ? waitLimitMs : (us - waitStartUs) / 1000;
    } else if (kind == "end") {
      w.ended = true;
    }
  }
  return w;
}

struct FamilyCase {
  const char* name;
  int code;  // a controller of that family
};

void PrintTo(const FamilyCase& c, std::ostream* os) { *os << c.name << " (code " << c.code << ")"; }

class Unplug : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(Unplug, EndsTheUpdateWithinTwoSecondsOfTheLineGoing) {
  TempDir dir;
  const fs::path config = dir.Path() / "config";
  const std::vector<std::string> env = IsolatedEnvironment(config);
  const std::string code = std::to_string(GetParam().code);
  const fs::path image = dir.Path() / "image.vkr";
  const fs::path trace = dir.Path() / "trace.log";
  const RunResult made =
      RunProgram({VELKOR_SIM_EXE, "make-image", "--code", code, "--out", image.string()}, env);
  ASSERT_EQ(made.status, 0) << made.err;

  auto sim = std::make_unique<SimProcess>(
      VELKOR_SIM_EXE, std::vector<std::string>{"--code", code, "--link", "1", "--quiet"}, env,
      dir.Path() / "sim.log");
  ASSERT_FALSE(sim->PtyPath().empty()) << "velkor-sim did not start";

  // Unplugged once the first block is in: the next one is on its way.
  std::optional<std::int64_t> unpluggedUs;
  RunOptions options;
  options.limit = std::chrono::seconds(20);
  options.onOutput = [&](const std::string& out, pid_t) {
    if (unpluggedUs || out.find("\"event\":\"progress\"") == std::string::npos) return;
    EXPECT_EQ(sim->Stop(), 0);
    unpluggedUs = MonotonicUs();
  };
  const RunResult r = RunProgram({VELKOR_LOADER_EXE, "--json", "--trace", trace.string(), "update",
                                  image.string(), "--port", "COM1"},
                                 env, options);
  const std::int64_t exitedUs = MonotonicUs();
  ASSERT_TRUE(unpluggedUs) << "no block was answered\n" << r.out << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.out.find("\"outcome\":\"transfer_failed"), std::string::npos) << r.out;
  // The detail line names the device that went away.
  EXPECT_NE(r.err.find(": " + sim->PtyPath() + " went away"), std::string::npos) << r.err;

  const WaitedAfter waited = WaitedAfterFrom(trace, *unpluggedUs);
  RecordProperty("waited_after_unplug_ms", static_cast<int>(waited.ms));
  RecordProperty("exit_after_unplug_ms", static_cast<int>((exitedUs - *unpluggedUs) / 1000));
  EXPECT_TRUE(waited.ended) << "the trace has no end line";
  EXPECT_LT(waited.ms, 2000) << "waited after the unplug (the exit came "
                             << (exitedUs - *unpluggedUs) / 1000 << " ms after it):\n"
                             << waited.lines;
}

INSTANTIATE_TEST_SUITE_P(EveryFamily, Unplug,
                         ::testing::Values(FamilyCase{"Family1", 2}, FamilyCase{"Family2", 160},
                                           FamilyCase{"Family3", 161}, FamilyCase{"Family5", 6},
                                           FamilyCase{"Family6Sliced", 32},
                                           FamilyCase{"Family7Sliced", 9},
                                           FamilyCase{"Family8Sliced", 11}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
