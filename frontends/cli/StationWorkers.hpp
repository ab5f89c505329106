// The station's worker processes and the stops it takes, as this platform
// has them (StationPosix.cpp, StationWin32.cpp).
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "UnitRunner.hpp"

namespace velkor::cli {

// A port's worker: this program again, with these arguments for an update
// (`update`) or a probe.
using WorkerArguments =
    std::function<std::vector<std::string>(const std::string& port, bool update)>;

std::unique_ptr<production::RunnerFactory> MakeStationWorkers(WorkerArguments arguments);

// What the station needs of its console beside Ctrl-C, which every command
// takes: the stops it catches, and whether `out`, a terminal, redraws the
// live table in place.
bool PrepareStationConsole(std::FILE* out);

}  // namespace velkor::cli
