// Shell completion made from the program's own parser: the commands, their
// options and what each option's value is, read off the CLI::App tree, so
// that what is offered is what the parser takes.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace velkor::cli {

// The completion script of app's program for "bash", "zsh" or "fish";
// nothing for another shell.
std::optional<std::string> CompletionScript(const CLI::App& app, std::string_view shell);

// `PROGRAM --completion-script SHELL`, which the build runs, prints the
// script and gives the exit status; nullopt for any other command line.
// Kept out of the parser, so no help or completion shows it.
std::optional<int> PrintCompletionScript(const CLI::App& app, int argc, char** argv);

}  // namespace velkor::cli
