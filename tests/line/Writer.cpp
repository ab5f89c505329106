// One station writing to the line's server: `velkor_line_writer SERVER
// STATION COUNT SHARED` adds COUNT rows of its own and SHARED rows that
// every writer adds, and prints how many it stored itself.
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Rows.hpp"
#include "velkor/line/LineStore.hpp"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s SERVER STATION COUNT SHARED\n", argv[0]);
    return 2;
  }
  try {
    velkor::line::LineStore store(argv[1]);
    const int station = std::atoi(argv[2]);
    int stored = 0;
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      stored += store.Add(velkor::testing::MakeRow(station, i));
      // The shared rows interleaved with its own, so the writers meet on them.
      if (i < std::atoi(argv[4])) stored += store.Add(velkor::testing::MakeRow(0, i));
    }
    std::printf("%d\n", stored);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
