// The station's live table on a terminal: one row per port, redrawn in
// place, with the workers' texts scrolling above it.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace velkor::cli {

// The state of a port that has no unit, whose row gives way first.
inline constexpr const char* kWaitingState = "waiting for a unit";

struct StationRow {
  std::string port;
  std::string state;  // "connecting", "programming", "waiting for a new unit" ...
  int mcu = 0;        // 0 until an MCU has started
  int mcuCount = 0;
  int percent = -1;    // -1 before the first progress report
  std::string result;  // the last unit's text
  double seconds = 0;  // of the unit in progress, or of the last one
  int done = 0;
  int failed = 0;
};

class StationTable {
 public:
  explicit StationTable(std::FILE* out) : out_(out) {}

  // A text that scrolls above the table from the next Draw on.
  void Note(std::string text) { notes_.push_back(std::move(text)); }
  // Replaces the table drawn last by these rows, each line within `width`
  // columns so that the terminal wraps none and the next redraw finds them
  // all; a result too long for its row goes on over lines of its own. When
  // the table needs more than the terminal's `height` lines (0: unknown)
  // the rows a unit is on come first and one line counts the rest by state.
  // False when the output failed.
  bool Draw(const std::vector<StationRow>& rows, int width, int height = 0);

 private:
  std::FILE* out_;
  std::vector<std::string> notes_;
  int drawnLines_ = 0;
};

}  // namespace velkor::cli
