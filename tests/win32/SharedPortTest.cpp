// The window and velkor-loader.exe against a port that another of our
// programs holds (this test, through the same platform layer), on velkor-sim
// as with-sim.sh links it (COM<VELKOR_TEST_COM>): each refuses the port, as
// it refuses one that does not open, and finds the controller once the port
// is let go.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "LoaderRun.hpp"
#include "velkor/ComPort.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/testing/TempDir.hpp"

#include "Driver.hpp"

namespace velkor {
namespace {

TEST(SharedPort, OurProgramsRefuseAPortAnotherOfThemHolds) {
  const int n = std::atoi(wintest::Env("VELKOR_TEST_COM").c_str());
  ASSERT_GT(n, 0) << "run through with-sim.sh";
  const std::string com = "COM" + std::to_string(n);
  testing::TempDir dir;
  TCOMPort held;
  held.SelectPort(PortId{n, {}});
  ASSERT_TRUE(held.Open()) << held.LastOpenError.text;

  wintest::LoaderRun cli = wintest::Loader(dir, {"version", "--port", com});
  EXPECT_EQ(cli.status, 4u) << cli.err;
  EXPECT_NE(cli.err.find("Can not connect to a motor controller."), std::string::npos) << cli.err;
  EXPECT_NE(cli.err.find(com + " ("), std::string::npos) << cli.err;
  EXPECT_NE(cli.err.find("): in use by another program"), std::string::npos) << cli.err;

  {
    testing::Loader window;
    window.Click(Control::cbAutoSelectCOMPort);
    window.SetText(Control::cbPort, wintest::Wide(com));
    window.PostClick(Control::btVersion);
    HWND box = window.WaitDialog(L"Error", 30000);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(testing::Loader::MessageText(box), wintest::Wide(std::string(msg::NoController)));
    EXPECT_TRUE(testing::Loader::Dismiss(box, IDOK));
  }

  held.Close();
  cli = wintest::Loader(dir, {"version", "--port", com});
  EXPECT_EQ(cli.status, 0u) << cli.err;
  EXPECT_NE(cli.out.find(wintest::Env("VELKOR_SIM_VERSION")), std::string::npos) << cli.out;
}

}  // namespace
}  // namespace velkor
