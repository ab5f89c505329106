// Worker processes of a Win32 station: one command line each, its standard
// output read line by line, all of them in one job that ends them when the
// station goes, and a way to ask one to stop as on Ctrl-C.
//
// The stop request is a named event the worker watches (ListenForInterrupt):
// a console control event needs a console shared by both sides, which a
// station in a window does not have and which Wine does not deliver between
// processes started without a terminal.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/PortId.hpp"

namespace velkor::win32 {

// `arg` quoted so that the C runtime's parser of the started program gives
// it back unchanged: spaces, tabs and quotes inside, backslashes before a
// quote or at the end.
std::string QuoteArgument(std::string_view arg);
// The arguments (UTF-8), the program first, as one command line.
std::string CommandLineOf(const std::vector<std::string>& args);

// For a worker's start-up: calls `onInterrupt` (on a thread of the system's
// pool, once) when its station asks it to stop. False when the request
// cannot be watched.
bool ListenForInterrupt(void (*onInterrupt)());

// The job every worker of a station runs in. Closing it (its destructor)
// ends every process still in it.
class WorkerJob {
 public:
  // Empty when the system refused the job; `error` then says why.
  static std::unique_ptr<WorkerJob> Create(OsError& error);
  ~WorkerJob();
  WorkerJob(const WorkerJob&) = delete;
  WorkerJob& operator=(const WorkerJob&) = delete;

  // The ids of the processes running in the job now.
  std::vector<unsigned long> ProcessIds() const;
  // Ends every process in the job with `exitCode`.
  bool Terminate(unsigned exitCode);

 private:
  friend class Worker;
  explicit WorkerJob(void* handle) : handle_(handle) {}
  void* handle_;
};

class Worker {
 public:
  enum class Read { Line, Timeout, End };

  // Starts args[0] with `args` in `job`, in a process group of its own,
  // its standard output on a pipe, standard input empty and standard error
  // `errorsTo` (a handle the worker gets a copy of), or the station's
  // when that is null. Empty when it could not be started; `error` then
  // says why.
  static std::unique_ptr<Worker> Start(WorkerJob& job, const std::vector<std::string>& args,
                                       OsError& error, void* errorsTo = nullptr);
  // Closes what the station holds of the worker; the worker itself runs on
  // until it ends or its job is closed.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  unsigned long Pid() const;
  // The next line of its output, without the line end, within `timeout`.
  // A last line without a line end counts; End once the output is closed
  // and every line has been read.
  Read ReadLine(std::string& line, std::chrono::milliseconds timeout);
  // Asks the worker to stop as on Ctrl-C.
  bool Interrupt();
  // Its exit code once it has ended, within `timeout`.
  std::optional<unsigned long> Wait(std::chrono::milliseconds timeout);

 private:
  struct Handles;
  explicit Worker(std::unique_ptr<Handles> handles);
  std::unique_ptr<Handles> h_;
};

}  // namespace velkor::win32
