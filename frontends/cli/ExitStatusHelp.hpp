// The exit statuses and examples as --help lists them.
#pragma once

#include <string>
#include <string_view>

#include "ExitStatus.hpp"

namespace velkor::cli {

using namespace production;

// The statuses a command can end with, each said for that command, or
// every status for the program ("" for the command), wrapped at `width`.
std::string ExitStatusHelp(std::string_view command = "", int width = 80);

// A command's help after its options: its exit statuses, then its examples.
std::string CommandFooter(std::string_view command, int width);

}  // namespace velkor::cli
