// The update and version commands: the window's two buttons, run once over
// a CliSurface, turned into an exit status.
#pragma once

#include "CliSurface.hpp"

namespace velkor::cli {

int RunUpdate(const SurfaceOptions& options);
int RunVersion(const SurfaceOptions& options);

}  // namespace velkor::cli
