#include <csignal>

#include "Console.hpp"
#include "PosixRunner.hpp"
#include "StationWorkers.hpp"

namespace velkor::cli {

namespace {

void SetDisposition(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signo, &sa, nullptr);
}

}  // namespace

std::unique_ptr<production::RunnerFactory> MakeStationWorkers(WorkerArguments arguments) {
  return std::make_unique<production::PosixRunners>(
      [exe = production::SelfExecutable(), arguments = std::move(arguments)](
          const std::string& port, bool update) {
        std::vector<std::string> argv{exe};
        for (auto& arg : arguments(port, update)) argv.push_back(std::move(arg));
        return argv;
      });
}

// A hung-up terminal stops the station as Ctrl-C does; a reader that has
// gone is a failed write, not the end of the station before its workers.
bool PrepareStationConsole(std::FILE*) {
  SetDisposition(SIGHUP, OnInterrupt);
  SetDisposition(SIGPIPE, SIG_IGN);
  return true;
}

}  // namespace velkor::cli
