// The station's workers on Windows: each run is a process of its own in
// the station's one job, so that none outlives the station. Its JSON Lines
// on stdout carry the progress and the result; its stderr carries the
// texts for the operator.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UnitRunner.hpp"

namespace velkor::win32 {
class WorkerJob;
}

namespace velkor::production {

// The worker's command line for a port (the program first): an update
// (`update`) or a probe.
using WorkerCommand = std::function<std::vector<std::string>(const std::string& port, bool update)>;

class Win32Runners : public RunnerFactory {
 public:
  // Throws std::exception when the system refuses the job.
  explicit Win32Runners(WorkerCommand command);
  ~Win32Runners() override;
  std::unique_ptr<UnitRunner> Make(const std::string& port) override;
  void Wait(std::chrono::milliseconds timeout) override;

  // The processes still running in the station's job.
  std::vector<unsigned long> ProcessIds() const;

  class Runner;

 private:
  WorkerCommand command_;
  std::unique_ptr<win32::WorkerJob> job_;
  std::vector<Runner*> runners_;
};

// The path of the running program (UTF-8), for workers that run it again.
std::string SelfExecutable();

}  // namespace velkor::production
