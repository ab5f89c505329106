// What the station shows: its live table on a terminal, or JSON Lines (the
// workers' own lines tagged by port, the station's states and its result).
#pragma once

#include <cstdio>
#include <memory>

#include "Station.hpp"

namespace velkor::cli {

// `live`: the table; otherwise JSON Lines on `out`. Texts for the operator
// go above the table, or to `err`.
std::unique_ptr<production::StationView> MakeStationView(bool live, std::FILE* out, std::FILE* err);

// The table's text for a port's state: "programming", "updated, remove unit" ...
std::string StateText(const production::PortStatus& port);

}  // namespace velkor::cli
