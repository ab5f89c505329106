// The Win32 worker processes of a station, against a child program of the
// tests (worker_child.cpp): its lines, its arguments as its C runtime parses
// them, a stop request passed on, and a job that ends whatever is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "velkor/Worker.hpp"

namespace velkor {
namespace {

using namespace std::chrono_literals;
using win32::Worker;
using win32::WorkerJob;

// Generous: Wine starts a program in about 100 ms, far more on a loaded
// machine.
constexpr auto kStartTime = 20s;
// Bounds the wait for an exit code and for a job's list to empty. It stays well under the minute
// that the "ignore" child sleeps, so a child ending in this time did not simply run out.
constexpr auto kExitTime = 10s;

// Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result. A failure
// still hands back null, so each test asserts on the job before using it.
std::unique_ptr<WorkerJob> NewJob() {
  OsError error;
  auto job = WorkerJob::Create(error);
  EXPECT_NE(job, nullptr) << error.text;
  return job;
}

// The program's path goes in front as the first argument, so callers list only what follows it.
// Null on failure, as with NewJob.
std::unique_ptr<Worker> StartChild(WorkerJob& job, std::vector<std::string> args,
                                   const std::string& program = VELKOR_WORKER_CHILD) {
  args.insert(args.begin(), program);
  OsError error;
  auto worker = Worker::Start(job, args, error);
  EXPECT_NE(worker, nullptr) << error.text;
  return worker;
}

// Every line up to the end of the output.
std::vector<std::string> AllLines(Worker& worker) {
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    // The limit applies to each line anew, not to the whole output.
    const Worker::Read read = worker.ReadLine(line, kStartTime);
    if (read != Worker::Read::Line) {
      EXPECT_EQ(read, Worker::Read::End) << "the output did not end";
      return lines;
    }
    lines.push_back(line);
  }
}

// A failed ASSERT here leaves only this helper; the calling test goes on.
void ExpectLine(Worker& worker, const std::string& expected) {
  std::string line;
  ASSERT_EQ(worker.ReadLine(line, kStartTime), Worker::Read::Line);
  EXPECT_EQ(line, expected);
}

// A process leaves its job's list a moment after it has ended.
bool JobEmptiesWithin(const WorkerJob& job, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!job.ProcessIds().empty()) {
    // Checked after the list, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Worker, LinesOfTheOutputThenItsExitCode) {
  auto job = NewJob();
  ASSERT_NE(job, nullptr);
  auto worker = StartChild(*job, {"lines", "3", "7"});
  ASSERT_NE(worker, nullptr);
  // The C runtime ends each line with CR LF; the last has no line end.
  EXPECT_EQ(AllLines(*worker), (std::vector<std::string>{"line 1", "line 2", "line 3", "tail"}));
  EXPECT_EQ(worker->Wait(kExitTime), 7u);
  EXPECT_TRUE(JobEmptiesWithin(*job, kExitTime));
}

TEST(Worker, ManyLinesArriveWhole) {
  auto job = NewJob();
  ASSERT_NE(job, nullptr);
  auto worker = StartChild(*job, {"lines", "3000", "0"});
  ASSERT_NE(worker, nullptr);
  const std::vector<std::string> lines = AllLines(*worker);
  // The child's 3000 lines plus "tail". ASSERT, since the loop below would index past the end of a
  // shorter list.
  ASSERT_EQ(lines.size(), 3001u);
  for (std::size_t i = 0; i < 3000; ++i) ASSERT_EQ(lines[i], "line " + std::to_string(i + 1));
  EXPECT_EQ(worker->Wait(kExitTime), 0u);
}

TEST(Worker, ArgumentsArriveAsTheyWereGiven) {
  // clang-format off
  const std::vector<std::string> args = {
      "plain", "with space", "tab\there", "", "quote\"inside", "\"", "back\\slash",
      "trailing\\", "trailing space\\", "two before a quote\\\\\"", "\\\\server\\share\\",
      "\\\"", "both \\\" and \\\\", "caf\xc3\xa9 \xe4\xb8\xad", "--file=C:\\Program Files\\a.VKR"};
  // clang-format on
  std::vector<std::string> expected;
  // The child prints each argument in brackets, so an empty one still shows as "[]" and a trailing
  // space stays visible.
  for (const std::string& arg : args) expected.push_back("[" + arg + "]");

  // The program's own path has a space too.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "velkor worker dir";
  std::filesystem::create_directories(dir);
  const std::filesystem::path program = dir / "child program.exe";
  // Overwrites a copy left behind by a run that ended before its cleanup.
  std::filesystem::copy_file(VELKOR_WORKER_CHILD, program,
                             std::filesystem::copy_options::overwrite_existing);
  {
    // Worker and job live in this inner block so that both are gone before the directory is
    // removed; Windows does not delete the file of a running program.
    auto job = NewJob();
    ASSERT_NE(job, nullptr);
    std::vector<std::string> all = {"args"};
    all.insert(all.end(), args.begin(), args.end());
    auto worker = StartChild(*job, all, reinterpret_cast<const char*>(program.u8string().c_str()));
    ASSERT_NE(worker, nullptr);
    EXPECT_EQ(AllLines(*worker), expected);
    EXPECT_EQ(worker->Wait(kExitTime), 0u);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST(Worker, StopRequestEndsItAsCtrlC) {
  auto job = NewJob();
  ASSERT_NE(job, nullptr);
  auto worker = StartChild(*job, {"interruptible"});
  ASSERT_NE(worker, nullptr);
  // The child says "ready" only once it listens for the stop request, so Interrupt must not come
  // earlier.
  ExpectLine(*worker, "ready");
  EXPECT_FALSE(worker->Wait(0ms).has_value());
  ASSERT_TRUE(worker->Interrupt());
  ExpectLine(*worker, "Interrupted.");
  // 130 comes only from the child's stop path; without a request it gives up after 3000 sleeps of
  // 10 ms and returns 1.
  EXPECT_EQ(worker->Wait(kExitTime), 130u);
  EXPECT_TRUE(JobEmptiesWithin(*job, kExitTime));
}

TEST(Worker, ClosingTheJobEndsAWorkerThatIgnoresTheStopRequest) {
  auto job = NewJob();
  ASSERT_NE(job, nullptr);
  auto worker = StartChild(*job, {"ignore"});
  ASSERT_NE(worker, nullptr);
  ExpectLine(*worker, "ready");
  ASSERT_TRUE(worker->Interrupt());
  std::string line;
  // Silence, not End: the child is still running and has printed nothing about the request.
  EXPECT_EQ(worker->ReadLine(line, 300ms), Worker::Read::Timeout);
  EXPECT_FALSE(worker->Wait(0ms).has_value());
  // Closes the job while the worker object lives on, so its exit and the end of its output can
  // still be observed.
  job.reset();
  EXPECT_TRUE(worker->Wait(kExitTime).has_value());
  EXPECT_EQ(worker->ReadLine(line, kExitTime), Worker::Read::End);
}

TEST(Worker, TerminatingTheJobLeavesItEmpty) {
  auto job = NewJob();
  ASSERT_NE(job, nullptr);
  auto first = StartChild(*job, {"ignore"});
  auto second = StartChild(*job, {"ignore"});
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ExpectLine(*first, "ready");
  ExpectLine(*second, "ready");
  // Both lists are sorted because the order of the job's ids does not matter here.
  std::vector<unsigned long> ids = job->ProcessIds();
  std::sort(ids.begin(), ids.end());
  std::vector<unsigned long> started = {first->Pid(), second->Pid()};
  std::sort(started.begin(), started.end());
  EXPECT_EQ(ids, started);

  // The "ignore" child itself would return 1, so a 9 shows that the exit code came from this call.
  ASSERT_TRUE(job->Terminate(9));
  EXPECT_EQ(first->Wait(kExitTime), 9u);
  EXPECT_EQ(second->Wait(kExitTime), 9u);
  EXPECT_TRUE(JobEmptiesWithin(*job, kExitTime));
}

TEST(Worker, AProgramThatIsNotThereIsNotStarted) {
  auto job = NewJob();
  ASSERT_NE(job, nullptr);
  OsError error;
  EXPECT_EQ(Worker::Start(*job, {"C:\\velkor-no-such-program.exe", "x"}, error), nullptr);
  EXPECT_NE(error.text.find("CreateProcessW"), std::string::npos) << error.text;
  // 2 is ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(error.code, 2);
  EXPECT_TRUE(job->ProcessIds().empty());
}

}  // namespace
}  // namespace velkor
