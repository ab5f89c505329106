// The production-line commands beside update and version: `station` (many
// ports at once, unit after unit) and `records` (what was flashed), and
// update's --records. Added where the platform has them: the Windows build
// has neither (no SQLite of its own, and one port per run).
#pragma once

#include <CLI/CLI.hpp>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Commands.hpp"

namespace velkor::cli {

class UpdateRecords;

class ProductionCommands {
 public:
  ProductionCommands(CLI::App& app, CLI::App& update);
  // Checks update's --records before anything is flashed; then the status
  // of the station or records command when one was chosen.
  // `json`: the --json of the command line, JSON Lines even on a terminal.
  // `update`: the update's file and port.
  std::optional<int> Run(bool json, const SurfaceOptions& update);
  // For update --records PATH: the started row before the first program
  // byte, completed by the update's record once it has ended. Nothing
  // otherwise.
  void AddRecorder(CommandOptions& options) const;

  // The usage lines of the commands this build adds.
  static const char* Synopsis();
  // Why a command of the other builds is not in this one; nullopt when it
  // is no such command.
  static std::optional<std::string> NotInThisBuild(std::string_view command);

 private:
  std::shared_ptr<UpdateRecords> updateRecords_;
  CLI::App* station_ = nullptr;
  CLI::App* records_ = nullptr;
  CLI::App* update_ = nullptr;
  std::string file_;
  std::vector<std::string> ports_;
  bool loop_ = false;
  bool highSpeed_ = false;
  std::string recordsPath_;
  bool noRecords_ = false;
  std::string updateRecordsPath_;
  std::string since_;
  std::string port_;
  bool json_ = false;
  bool csv_ = false;
};

}  // namespace velkor::cli
