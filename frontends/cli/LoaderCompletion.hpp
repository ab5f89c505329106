// What velkor-loader's shell completion offers beyond its parser's names.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>

namespace velkor::cli {

// `velkor-loader --completion-script SHELL`, and `velkor-loader
// --completion-ports`, which the scripts run for a PORT value: one line per
// port text that names a port there is now, "WORD<tab>what it is". nullopt
// for any other command line.
std::optional<int> PrintCompletion(const CLI::App& app, int argc, char** argv);

}  // namespace velkor::cli
