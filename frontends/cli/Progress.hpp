// Shows the transfer's progress: a bar redrawn in place on a terminal, plain
// "N% of MCU n" lines (one per whole percent) otherwise.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace velkor::cli {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  Progress(std::FILE* out, bool terminal);

  void Report(int percent, int mcu, int mcuCount);
  // Ends a bar line that is still open, so that other text starts on a line
  // of its own.
  void EndLine();

 private:
  void DrawBar(int percent, int mcu, int mcuCount);

  std::FILE* out_;
  bool terminal_;
  Clock::time_point commandStart_;
  // The first report of the MCU now being programmed: the rate so far is
  // measured from it.
  Clock::time_point mcuStart_;
  int mcuStartPercent_ = 0;
  int lastPercent_ = -1;
  int lastMcu_ = 0;
  std::size_t drawnWidth_ = 0;
  bool lineOpen_ = false;
};

}  // namespace velkor::cli
