// The `ports` command: every COM number in use, the device behind it, and
// whether it can be opened now. One implementation per platform.
#pragma once

#include <cstdio>

namespace velkor::cli {

// Writes the listing to `out`; returns the exit status.
int ListPorts(std::FILE* out);

}  // namespace velkor::cli
