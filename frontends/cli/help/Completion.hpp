// Shell completion made from the program's own parser: the commands, their
// options and what each option's value is, read off the CLI::App tree, so
// that what is offered is what the parser takes.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkor::cli {

// One word a value may be, and what it means ("" for nothing to say).
struct ValueWord {
  std::string word;
  std::string description;
};

// What an option's value completes to where its name (FILE, PATH, PORT) or a
// set the parser checks does not tell.
struct ValueHint {
  std::vector<ValueWord> words;  // offered as they stand
  bool today = false;            // today's date (UTC), as the shell finds it when completing
};

// Hints by an option's long name ("--code"), for every command that has it.
using ValueHints = std::map<std::string, ValueHint, std::less<>>;

// The completion script of app's program for "bash", "zsh" or "fish";
// nothing for another shell. A PORT value is completed with the ports that
// `PROGRAM --completion-ports` prints when the user asks.
std::optional<std::string> CompletionScript(const CLI::App& app, std::string_view shell,
                                            const ValueHints& hints = {});

// `PROGRAM --completion-script SHELL`, which the build runs, prints the
// script and gives the exit status; nullopt for any other command line.
// Kept out of the parser, so no help or completion shows it.
std::optional<int> PrintCompletionScript(const CLI::App& app, int argc, char** argv,
                                         const ValueHints& hints = {});

// The controller codes that have a profile, each with its family and MCU
// count: the values of a --code option.
ValueHint ControllerCodeHint();

}  // namespace velkor::cli
