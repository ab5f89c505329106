// The Windows build has no station and no records yet: SQLite is not built
// for it, and its workers need a runner of their own. The command table
// names both, with the reason.
#include "Command.hpp"

namespace velkor::cli {

std::unique_ptr<Command> MakeStationCommand() { return nullptr; }

std::unique_ptr<Command> MakeRecordsCommand() { return nullptr; }

std::unique_ptr<UpdateRecords> AddUpdateRecords(CLI::App&) { return nullptr; }

}  // namespace velkor::cli
