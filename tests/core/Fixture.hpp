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
#include "velkor/testing/TempDir.hpp"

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
