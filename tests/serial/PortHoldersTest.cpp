// Another program that has the controller's terminal open without any lock:
// the loader against velkor-sim on a real pseudo-terminal, with such a
// holder there from the start or appearing while the port is closed between
// two opens. The port is refused, with the holder named, before it gets a
// byte, the controller is identified or an MCU is asked to program.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <variant>
#include <vector>

#include "Holders.hpp"
#include "RecordingSurface.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using testing::CurrentEnvironment;
using testing::HeldBy;
using testing::LinkedPorts;
using testing::Process;
using testing::RunProgram;
using testing::SimProcess;
using testing::TempDir;

struct Recorder : LoaderObserver {
  std::vector<Event> events;
  std::function<void(const Event&)> hook;
  void OnEvent(const Event& e) override {
    events.push_back(e);
    if (hook) hook(e);
  }
  template <typename T>
  std::vector<T> All() const {
    std::vector<T> out;
    for (const Event& e : events) {
      if (const T* t = std::get_if<T>(&e.data)) out.push_back(*t);
    }
    return out;
  }
};

class PortHolders : public ::testing::Test {
 protected:
  PortHolders() {
    surface.autoDetect = false;
    surface.portText = sim.PtyPath();
    surface.idleLimitMs = kWindowlessIdleLimitMs;
    port.BaudRate = 9600;
    loader.SetObserver(&recorder);
  }

  // An idle program with the terminal open, as a forgotten terminal session.
  void StartHolder() {
    holder = std::make_unique<Process>(
        std::vector<std::string>{"/bin/sh", "-c", "exec sleep 60 < \"$0\"", sim.PtyPath()},
        CurrentEnvironment());
    ASSERT_TRUE(testing::AwaitName(holder->Pid(), "sleep"));
    ASSERT_TRUE(testing::AwaitHolding(holder->Pid(), sim.PtyPath()));
  }

  // The last word on the port: refused, with the holder named.
  void ExpectRefusedAsHeld() {
    const auto tried = recorder.All<events::PortTried>();
    ASSERT_FALSE(tried.empty());
    EXPECT_FALSE(tried.back().opened);
    EXPECT_EQ(tried.back().osErrorCode, EBUSY);
    EXPECT_EQ(tried.back().osErrorText, HeldBy(holder->Pid(), "sleep"));
    EXPECT_EQ(tried.back().devicePath, sim.PtyPath());
    EXPECT_TRUE(fs::is_empty(ports.LockFolder())) << "a lock file was left";
  }

  LinkedPorts ports;
  TempDir dir;
  SimProcess sim{VELKOR_SIM_EXE, {"--code", "2", "--quiet"}, CurrentEnvironment()};
  std::unique_ptr<Process> holder;
  Recorder recorder;
  testing::RecordingSurface surface;
  TCOMPort port;
  TDeviceProfile profile;
  TfUpdate loader{surface, port, profile};
};

// A held port gets no byte: it is refused, with its holder named, before
// anything is sent to it, as an open that failed.
TEST_F(PortHolders, AHeldPortGetsNoByte) {
  ASSERT_FALSE(sim.PtyPath().empty());
  StartHolder();
  EXPECT_FALSE(loader.LinkToMC());
  EXPECT_EQ(loader.LastOutcome(), Outcome::NoController);
  EXPECT_EQ(surface.errorBoxes, std::vector<std::string>{"Can not connect to a motor controller."});
  ExpectRefusedAsHeld();
  EXPECT_EQ(recorder.All<events::PortTried>().size(), 1u);
  EXPECT_TRUE(recorder.All<events::BytesWritten>().empty());
  EXPECT_TRUE(recorder.All<events::PortOpened>().empty());
  EXPECT_FALSE(port.Enabled);
}

// A holder that comes while the loader has the port closed: during
// discovery (after a wake-up attempt), or between discovery and the
// transfer. Either way the port goes on as one whose open failed, as it did
// when every open searched.
TEST_F(PortHolders, AHolderAppearingBetweenTwoOpensIsRefused) {
  ASSERT_FALSE(sim.PtyPath().empty());
  const fs::path image = dir.Path() / "code2.vkr";
  ASSERT_EQ(RunProgram({VELKOR_SIM_EXE, "make-image", "--code", "2", "--out", image.string()},
                       CurrentEnvironment())
                .status,
            0);
  surface.fileName = image.string();
  struct Case {
    const char* name;
    std::function<bool(const Event&)> moment;  // the port is closed then
    Outcome outcome;
  } cases[] = {
      {"after the first wake-up attempt",
       [](const Event& e) { return std::holds_alternative<events::WakeUp>(e.data); },
       Outcome::NoController},
      {"after discovery",
       [](const Event& e) { return std::holds_alternative<events::ProfileChosen>(e.data); },
       Outcome::TransferFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    holder.reset();
    recorder.events.clear();
    surface.autoDetect = false;
    surface.portText = sim.PtyPath();
    recorder.hook = [&](const Event& e) {
      if (!holder && c.moment(e)) StartHolder();
    };
    loader.btPGMLoadClick();
    ASSERT_TRUE(holder) << "the moment never came";
    EXPECT_EQ(loader.LastOutcome(), c.outcome);
    ExpectRefusedAsHeld();
    // No MCU was asked to program, nor its answer waited for.
    for (const auto& w : recorder.All<events::BytesWritten>()) {
      EXPECT_NE(w.bytes, proto::ProgramRequest(1));
    }
    for (const auto& w : recorder.All<events::WaitEnded>()) {
      EXPECT_NE(w.what, proto::kProgramWait.name);
    }
    EXPECT_FALSE(port.Enabled);
  }
}

}  // namespace
}  // namespace velkor
