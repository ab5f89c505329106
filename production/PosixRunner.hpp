// The station's workers on POSIX: each run is a process of its own whose
// JSON Lines on stdout carry the progress and the result, and whose stderr
// carries the texts for the operator.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "UnitRunner.hpp"

namespace velkor::production {

// The worker's command line for a port: an update (`update`) or a probe.
using WorkerCommand = std::function<std::vector<std::string>(const std::string& port, bool update)>;

class PosixRunners : public RunnerFactory {
 public:
  explicit PosixRunners(WorkerCommand command);
  ~PosixRunners() override;
  std::unique_ptr<UnitRunner> Make(const std::string& port) override;
  void Wait(std::chrono::milliseconds timeout) override;

  class Runner;

 private:
  WorkerCommand command_;
  std::vector<Runner*> runners_;
};

// The path of the running program, for workers that run it again.
std::string SelfExecutable();

}  // namespace velkor::production
