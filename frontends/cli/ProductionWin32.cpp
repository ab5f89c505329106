// The Windows build has no station and no records: SQLite is not built for
// it, and its workers would need a process runner of their own.
#include "Production.hpp"

namespace velkor::cli {

ProductionCommands::ProductionCommands(CLI::App&, CLI::App& update) : update_(&update) {}

std::optional<int> ProductionCommands::Run(bool, const SurfaceOptions&) { return std::nullopt; }

void ProductionCommands::AddRecorder(CommandOptions&) const {}

const char* ProductionCommands::Synopsis() { return ""; }

std::optional<std::string> ProductionCommands::NotInThisBuild(std::string_view command) {
  if (command == "station") {
    return std::string(
        "\"station\" is not in the Windows build: it runs one worker process per "
        "port and keeps production records, and this build has neither; use "
        "update on each port");
  }
  if (command == "records") {
    return std::string(
        "\"records\" is not in the Windows build: it keeps no production records "
        "(the records store is built for Linux only)");
  }
  return std::nullopt;
}

}  // namespace velkor::cli
