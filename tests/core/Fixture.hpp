// A loader on the simulated line, with a recording surface and its own port
// and profile, so every test starts from the state a fresh program has.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>

#include "RecordingSurface.hpp"
#include "velkor/ControllerModel.hpp"
#include "velkor/SimLine.hpp"
#include "velkor/f_Update.hpp"

namespace velkor::testing {

class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::ResetLine();
    port.BaudRate = 9600;
    loader = std::make_unique<TfUpdate>(surface, port, profile);
  }
  void TearDown() override { port.Close(); }

  // A controller on COM n, kept alive for the test.
  sim::ControllerModel& Controller(int n, sim::ModelConfig config) {
    models.emplace_back(std::move(config));
    sim::AttachController(n, models.back());
    return models.back();
  }

  // Opens COM n on the loader's port at `baud`.
  void OpenCom(int n, std::int32_t baud) {
    port.SelectPort(PortId{n, {}});
    port.BaudRate = baud;
    ASSERT_TRUE(port.Open());
  }

  // The bytes written on COM n, one string per write.
  std::vector<std::string> Writes(int n) const {
    std::vector<std::string> out;
    for (const auto& e : sim::Events(n)) {
      if (e.kind == sim::WireEvent::Kind::Write) out.push_back(e.bytes);
    }
    return out;
  }

  bool Wrote(int n, const std::string& bytes) const {
    for (const auto& w : Writes(n)) {
      if (w == bytes) return true;
    }
    return false;
  }

  RecordingSurface surface;
  TCOMPort port;
  TDeviceProfile profile;
  std::unique_ptr<TfUpdate> loader;
  std::deque<sim::ControllerModel> models;
};

inline sim::ModelConfig Bootloader(int code) {
  sim::ModelConfig c;
  c.controllerCode = code;
  return c;
}

inline sim::ModelConfig Application(int code, int major, int minor) {
  sim::ModelConfig c;
  c.controllerCode = code;
  c.application = true;
  c.major = major;
  c.minor = minor;
  return c;
}

}  // namespace velkor::testing

#include <filesystem>
#include <fstream>
#include <random>

namespace velkor::testing {

// A temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("velkor-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  std::string Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    const auto p = path_ / name;
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return p.string();
  }
  std::string Path(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

inline std::vector<std::uint8_t> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace velkor::testing
