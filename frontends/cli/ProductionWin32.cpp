// The Windows build has no station and no records: SQLite is not built for
// it, and its workers would need a process runner of their own.
#include "Production.hpp"

namespace velkor::cli {

ProductionCommands::ProductionCommands(CLI::App&, CLI::App& update) : update_(&update) {}

std::optional<int> ProductionCommands::Run(bool, const SurfaceOptions&) { return std::nullopt; }

void ProductionCommands::AddRecorder(CommandOptions&) const {}

}  // namespace velkor::cli
