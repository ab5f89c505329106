// Station mode: one worker process per port, each an ordinary
// `update --json` of that port (the loader state is process-wide, so
// parallel updates need processes of their own), with a live table or the
// workers' JSON Lines tagged by port, and a production record per unit.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velkor::cli {

struct StationOptions {
  std::string fileName;
  std::vector<std::string> ports;  // as the loader names them, each once
  bool loop = false;
  bool highSpeed = false;
  bool json = false;                             // JSON Lines even on a terminal
  std::optional<std::filesystem::path> records;  // absent: no records
};

int RunStation(const StationOptions& options);

}  // namespace velkor::cli
