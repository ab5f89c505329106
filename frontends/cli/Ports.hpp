// The `ports` command: every COM number in use, the device behind it, and
// whether it can be opened now. One implementation per platform.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>

namespace velkor::cli {

// Writes the listing to `out`; returns the exit status. With `rows`, for
// `ports --json`, each port is one object appended there instead ("port",
// "device_path", "available", "state").
int ListPorts(std::FILE* out, nlohmann::ordered_json* rows);

}  // namespace velkor::cli
