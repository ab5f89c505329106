// The fixture of the end-to-end runs: a private configuration folder whose
// comN links are the only COM ports, velkor-sim controllers, sample images.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "Processes.hpp"

namespace velkor::clitest {

inline const std::string kLoader = VELKOR_LOADER_EXE;
inline const std::string kSim = VELKOR_SIM_EXE;

inline const std::string kConnecting = "Trying to connect to a motor controller ...";
inline const std::string kComplete = "Update Complete. Turn off power.";

inline std::vector<std::uint8_t> ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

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
    return std::make_unique<SimProcess>(kSim, args, env_, log);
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
