#include <io.h>
#include <windows.h>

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

// Ctrl-C and the station's own stop request (ConsoleWin32.cpp) are the
// stops; a write that fails stops the station through its view. The table
// redraws with escape sequences, which a console takes only when asked to
// (Windows 10 on); an older one gets the JSON Lines.
bool PrepareStationConsole(std::FILE* out) {
  const HANDLE console = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  DWORD mode = 0;
  return GetConsoleMode(console, &mode) &&
         SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

}  // namespace velkor::cli
