// The subcommands of velkor-loader, each in a file of its own with its
// options and its run, listed once in the command table that main walks:
// the parser, the usage, the did-you-mean and the refusals all read it.
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Commands.hpp"

namespace velkor::cli {

class Command {
 public:
  virtual ~Command() = default;
  // The command's own options on its subcommand; what the whole command
  // line shares goes into `options`.
  virtual void AddOptions(CLI::App& command, CommandOptions& options) = 0;
  // Once the command line is parsed, before anything is opened: a usage
  // error's line, or nothing.
  virtual std::optional<std::string> Check(CommandOptions&) { return std::nullopt; }
  virtual int Run(CommandOptions& options) = 0;
};

struct CommandEntry {
  std::string_view name;
  std::string_view help;
  // Its usage, without the "usage: " in front; continued lines indented.
  std::string_view synopsis;
  std::unique_ptr<Command> (*make)();
};

std::span<const CommandEntry> CommandTable();

// One file each.
std::unique_ptr<Command> MakeUpdateCommand();
std::unique_ptr<Command> MakeVersionCommand();
std::unique_ptr<Command> MakeCheckCommand();
std::unique_ptr<Command> MakePortsCommand();
std::unique_ptr<Command> MakeProfilesCommand();
std::unique_ptr<Command> MakeStationCommand();
std::unique_ptr<Command> MakeRecordsCommand();
std::unique_ptr<Command> MakeServeCommand();

// --code N (0 to 255) of check and profiles: once parsed, a code given goes
// into `options.code`.
class CodeOption {
 public:
  void Add(CLI::App& command, const std::string& text) {
    option_ = command.add_option("--code", value_, text)->check(CLI::Range(0, 255))->type_name("N");
  }
  void Into(CommandOptions& options) const {
    if (option_->count() > 0) options.code = value_;
  }

 private:
  CLI::Option* option_ = nullptr;
  int value_ = 0;
};

// update --records: adds the option, and once parsed opens the store before anything is flashed
// (the status to end with when it cannot be opened) and hooks the unit's rows into `options`.
class UpdateRecords {
 public:
  virtual ~UpdateRecords() = default;
  // As Command::Check.
  virtual std::optional<std::string> Check() = 0;
  virtual std::optional<int> Open(CommandOptions& options) = 0;
};
std::unique_ptr<UpdateRecords> AddUpdateRecords(CLI::App& update);

}  // namespace velkor::cli
