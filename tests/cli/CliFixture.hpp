// The fixture of the end-to-end runs: a private configuration folder whose
// comN links are the only COM ports, velkor-sim controllers, sample images.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "velkor/Version.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/Pty.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor::clitest {

namespace fs = std::filesystem;
using velkor::testing::IsolatedEnvironment;
using velkor::testing::Pty;
using velkor::testing::ReadFileBytes;
using velkor::testing::RunOptions;
using velkor::testing::RunProgram;
using velkor::testing::RunResult;
using velkor::testing::SimProcess;
using velkor::testing::TempDir;
using velkor::testing::WriteFileBytes;

inline const std::string kLoader = VELKOR_LOADER_EXE;
inline const std::string kSim = VELKOR_SIM_EXE;

inline const std::string kConnecting = "Trying to connect to a motor controller ...";
inline const std::string kComplete = "Update Complete. Turn off power.";

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class Cli : public ::testing::Test {
 protected:
  fs::path Config() const { return dir_.Path() / "config"; }
  fs::path File(const std::string& name) const { return dir_.Path() / name; }
  const std::vector<std::string>& Env() const { return env_; }

  std::unique_ptr<SimProcess> StartSim(std::vector<std::string> args) {
    const fs::path log = File("sim-" + std::to_string(++sims_) + ".log");
    auto sim = std::make_unique<SimProcess>(kSim, args, env_, log);
    if (sim->PtyPath().empty()) {
      throw std::runtime_error("velkor-sim printed no device path; see " + log.string());
    }
    return sim;
  }

  RunResult Loader(std::vector<std::string> args, const RunOptions& options = {}) {
    args.insert(args.begin(), kLoader);
    RunResult r = RunProgram(args, env_, options);
    EXPECT_FALSE(r.timedOut) << "velkor-loader did not end";
    return r;
  }

  // A sample file from velkor-sim make-image.
  fs::path MakeImage(int code, const std::string& name) {
    const fs::path path = File(name);
    const RunResult r = RunProgram(
        {kSim, "make-image", "--code", std::to_string(code), "--out", path.string()}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
  }

  // Points comN at `device`, as an operator's link would.
  void Link(int n, const fs::path& device) {
    fs::create_directories(Config() / "velkor-loader" / "ports");
    fs::create_symlink(device, Config() / "velkor-loader" / "ports" / ("com" + std::to_string(n)));
  }

 private:
  TempDir dir_;
  std::vector<std::string> env_ = IsolatedEnvironment(Config());
  int sims_ = 0;
};

}  // namespace velkor::clitest
