// velkor-loader.exe update as a station's worker, against the simulator that
// with-sim.sh links as COM<VELKOR_TEST_COM>: a stop request in the middle of
// the transfer ends it as Ctrl-C does, abort request sent and the
// "cancelled" result written, and leaves nothing running in the job.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "velkor/ControllerModel.hpp"
#include "velkor/Worker.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using win32::Worker;
using win32::WorkerJob;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

struct RemovedAtEnd {
  std::filesystem::path path;
  ~RemovedAtEnd() {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
};

TEST(LoaderWorker, StopRequestDuringTheTransferEndsItAsCtrlC) {
  const std::string com = Env("VELKOR_TEST_COM");
  ASSERT_FALSE(com.empty()) << "run through with-sim.sh";
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("velkor-worker-COM" + com + ".VKR");
  const RemovedAtEnd removed{file};
  {
    const std::vector<std::uint8_t> image = sim::MakeSampleImage(2);
    ASSERT_FALSE(image.empty());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()),
              static_cast<std::streamsize>(image.size()));
  }
  OsError error;
  auto job = WorkerJob::Create(error);
  ASSERT_NE(job, nullptr) << error.text;
  auto worker =
      Worker::Start(*job,
                    {VELKOR_LOADER_CLI, "--json", "update",
                     reinterpret_cast<const char*>(file.u8string().c_str()), "--port", "COM" + com},
                    error);
  ASSERT_NE(worker, nullptr) << error.text;

  // The slow simulator keeps the transfer going for several seconds.
  std::string line;
  bool transferring = false;
  while (!transferring && worker->ReadLine(line, 30s) == Worker::Read::Line) {
    transferring = line.find("\"event\":\"progress\"") != std::string::npos;
  }
  ASSERT_TRUE(transferring) << "last line: " << line;
  ASSERT_TRUE(worker->Interrupt());

  // It sends the abort request and ends within a few seconds.
  const auto stopBy = std::chrono::steady_clock::now() + 20s;
  const auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(stopBy -
                                                                 std::chrono::steady_clock::now());
  };
  std::string result;
  while (left() > 0ms && worker->ReadLine(line, left()) == Worker::Read::Line) {
    if (line.find("\"type\":\"result\"") != std::string::npos) result = line;
  }
  EXPECT_NE(result.find("\"outcome\":\"cancelled\""), std::string::npos) << result;
  EXPECT_NE(result.find("Update interrupted."), std::string::npos) << result;
  EXPECT_EQ(worker->Wait(std::max(left(), 0ms)), 130u);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!job->ProcessIds().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(job->ProcessIds().empty());
}

}  // namespace
}  // namespace velkor
