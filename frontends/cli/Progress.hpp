// Shows the transfer's progress: on a terminal one bar redrawn in place,
// fitted to the terminal's width as it is at each redraw; otherwise, as in
// a log, a line about every 10 % with the bytes, the rate and the time so
// far. Either way a summary line at its end. A Progress without an output
// shows nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace velkor::cli {

class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  // `columns` gives the terminal's width now; a terminal only.
  Progress(std::FILE* out, bool terminal, int (*columns)(std::FILE*) = nullptr);

  // The bytes each MCU will receive, before the first block.
  void Plan(std::int64_t bytesPerMcu, int mcuCount);
  // The whole transfer's time as estimated from the wire time and the
  // pauses, after Plan: the time left starts from it.
  void Estimate(double seconds) { estimateS_ = seconds; }
  // A block the controller accepted.
  void BlockDone(std::int64_t bytes);
  void Report(int percent, int mcu, int mcuCount);
  // Ends a bar line that is still open, so that other text starts on a line
  // of its own.
  void EndLine();
  // After the transfer: ends the bar with a line of MCUs, bytes and seconds.
  void Summary();

 private:
  // The bar line for a terminal `width` columns wide, without the carriage return.
  std::string BarLine(int width, int percent, int mcu, int mcuCount) const;
  void DrawBar(int percent, int mcu, int mcuCount);
  void LogLine(int percent, int mcu, int mcuCount);
  std::int64_t Total(int mcuCount) const;

  std::FILE* out_;
  bool terminal_;
  int (*columns_)(std::FILE*);
  Clock::time_point transferStart_;
  std::int64_t bytesPerMcu_ = 0;
  int plannedMcus_ = 0;
  std::int64_t bytesDone_ = 0;
  double estimateS_ = 0;  // 0: none
  int lastPercent_ = -1;
  int lastStep_ = -1;  // the last log line's tens of percent
  int lastMcu_ = 0;
  int lastMcuCount_ = 0;
  std::size_t drawnWidth_ = 0;
  bool lineOpen_ = false;
  bool reported_ = false;  // since the plan: the summary is owed
};

}  // namespace velkor::cli
