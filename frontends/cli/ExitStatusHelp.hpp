// The exit statuses as --help lists them.
#pragma once

#include <string>
#include <string_view>

#include "ExitStatus.hpp"

namespace velkor::cli {

using namespace production;

// Every status for the program, the ones a command can end with for its own
// help ("" for a command whose statuses are described elsewhere).
std::string ExitStatusHelp(std::string_view command = "");

}  // namespace velkor::cli
