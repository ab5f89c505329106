#include "StationWorkers.hpp"
#include "Win32Runner.hpp"

namespace velkor::cli {

std::unique_ptr<production::RunnerFactory> MakeStationWorkers(WorkerArguments arguments) {
  return std::make_unique<production::Win32Runners>(
      [exe = production::SelfExecutable(), arguments = std::move(arguments)](
          const std::string& port, bool update) {
        std::vector<std::string> argv{exe};
        for (auto& arg : arguments(port, update)) argv.push_back(std::move(arg));
        return argv;
      });
}

// Ctrl-C and the station's own stop request (ConsoleWin32.cpp) are all a
// console has; a write that fails stops the station through its view.
void CatchStationStops() {}

}  // namespace velkor::cli
