// The machine's load, as uptime shows it, printed beside every set of
// figures: they mean little when other work competes for the cores.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace velkor::bench {

inline void PrintLoad(const char* when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) {
    std::printf("load %s: %.2f %.2f %.2f (1, 5, 15 min) on %ld cores\n", when, load[0], load[1],
                load[2], sysconf(_SC_NPROCESSORS_ONLN));
  }
}

}  // namespace velkor::bench
