// The fixture of the end-to-end runs: a private configuration folder whose
// comN links are the only COM ports, velkor-sim controllers, sample images.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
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
using velkor::testing::LastLine;
using velkor::testing::Lines;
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

  // An image whose programmed range [start, end) ends its data after 0x400
  // bytes: a short transfer, as every byte takes its wire time. The defaults
  // are family 1's range; the code byte lies below it.
  fs::path ShortImage(int code, const std::string& name, int start = 0x200, int end = 0x4000) {
    const fs::path path = MakeImage(code, name);
    auto bytes = ReadFileBytes(path);
    std::fill(bytes.begin() + start + 0x400, bytes.begin() + end, 0xFF);
    WriteFileBytes(path, bytes);
    return path;
  }

  // The digest by the system's own tool, not by the loader's code.
  std::string Sha256Of(const fs::path& file) {
    const RunResult r = RunProgram({"/usr/bin/sha256sum", file.string()}, env_);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out.substr(0, 64);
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
