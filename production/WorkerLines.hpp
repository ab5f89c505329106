// The station's workers speak `update --json`: JSON Lines on stdout. What
// they say is read here, at the runners' edge, into the typed result and
// progress, the same for every platform's runner.
#pragma once

#include <optional>
#include <string>

#include "Result.hpp"
#include "UnitRunner.hpp"

namespace velkor::production {

// The result object of a worker's line; nothing for a line that is none.
std::optional<Result> ResultFromJsonLine(const std::string& line);

// One line of a worker's stdout: passed on, its progress reported, its
// result kept in `result`; a line that is no JSON object is a text.
void ReadWorkerLine(const std::string& line, UnitEvents& events, std::optional<Result>& result);

}  // namespace velkor::production
