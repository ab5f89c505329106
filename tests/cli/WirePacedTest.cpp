// Updates at 9600 baud against a controller whose bytes take their wire time
// each way (velkor-sim --wire-paced), over a pseudo-terminal, which takes
// every byte at once: the loader's reply waits and pauses must count from
// when its bytes have left, not from when the write returned. Slow: the
// family 5 case sends 59 blocks of 2,048 characters, 2.13 s each.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "velkor/ControllerModel.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/TempDir.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedEnvironment;
using testing::ReadFileBytes;
using testing::RunProgram;
using testing::RunResult;
using testing::SimProcess;
using testing::TempDir;
using testing::WriteFileBytes;

struct WireCase {
  const char* name;
  int code;
  int eraseFrom;  // bytes from here to the end are erased (0xFF); 0: none
  int idOffset;   // the file's code byte, kept
};

void PrintTo(const WireCase& c, std::ostream* os) { *os << c.name; }

class WirePaced : public ::testing::TestWithParam<WireCase> {};

TEST_P(WirePaced, UpdateAt9600Succeeds) {
  const WireCase& c = GetParam();
  TempDir dir;
  const auto env = IsolatedEnvironment(dir.Path() / "config");
  const fs::path image = dir.Path() / "image.vkr";
  const fs::path out = dir.Path() / "mcu.bin";
  ASSERT_EQ(RunProgram({VELKOR_SIM_EXE, "make-image", "--code", std::to_string(c.code), "--out",
                        image.string()},
                       env)
                .status,
            0);
  if (c.eraseFrom > 0) {
    auto bytes = ReadFileBytes(image);
    for (std::size_t i = static_cast<std::size_t>(c.eraseFrom); i < bytes.size(); ++i) {
      if (i != static_cast<std::size_t>(c.idOffset)) bytes[i] = 0xFF;
    }
    WriteFileBytes(image, bytes);
  }
  SimProcess sim(VELKOR_SIM_EXE,
                 {"--code", std::to_string(c.code), "--rates", "9600", "--wire-paced", "--link",
                  "4", "--image-out", out.string(), "--quiet"},
                 env, dir.Path() / "sim.log");
  ASSERT_FALSE(sim.PtyPath().empty());

  testing::RunOptions options;
  options.limit = std::chrono::seconds(250);
  const RunResult r =
      RunProgram({VELKOR_LOADER_EXE, "update", image.string(), "--port", "COM4"}, env, options);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Update Complete. Turn off power."), std::string::npos) << r.out;
  // The simulator writes the image when the end request arrives, which may
  // be after the loader has exited.
  const auto expected = sim::ExpectedImage(ReadFileBytes(image), c.code);
  testing::WaitUntil([&] { return ReadFileBytes(out) == expected; });
  EXPECT_EQ(ReadFileBytes(out), expected);
}

INSTANTIATE_TEST_SUITE_P(Families, WirePaced,
                         ::testing::Values(
                             // A 2,048-character block, 2.13 s on the wire, against a 1.0 s reply
                             // time-out. The code byte at 0xFFE0 ends the programmed range, so
                             // every block is sent however much of the image is erased.
                             WireCase{"Family5", 6, 0, 0xFFE0},
                             // Sixteen 64-character slices a block, 100 ms of silence after each;
                             // two blocks of data.
                             WireCase{"Family6Sliced", 32, 0xC00 + 2 * 512, 0xBFC}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace velkor
