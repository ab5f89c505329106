// What the station shows: its live table on a terminal, plain lines for a
// log, or JSON Lines (the workers' own lines tagged by port, the station's
// states and its result).
#pragma once

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>

#include "Station.hpp"

namespace velkor::cli {

enum class StationOutput {
  Table,  // redrawn in place on a terminal
  Plain,  // a line per state change and per unit, for a log
  Json,   // JSON Lines
};

// The view on `out`; JSON Lines begin with an object that has the fields of
// `first` as well. Texts for the operator go above the table, or to `err`.
std::unique_ptr<production::StationView> MakeStationView(StationOutput kind, std::FILE* out,
                                                         std::FILE* err,
                                                         nlohmann::ordered_json first = nullptr);

// The table's text for a port's state: "programming", "updated, remove unit" ...
std::string StateText(const production::PortStatus& port);

}  // namespace velkor::cli
