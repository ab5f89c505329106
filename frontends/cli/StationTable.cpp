#include "StationTable.hpp"

#include <algorithm>
#include <array>

namespace velkor::cli {

namespace {

// A row's cells; the table's columns, with their widths on a wide terminal.
using Cells = std::array<std::string, 8>;
using Widths = std::array<std::size_t, 7>;
constexpr Widths kWidths = {14, 24, 9, 4, 8, 5, 6};
constexpr bool kLeft[] = {true, true, true, false, false, false, false};
// Fewer columns than this left for the result, and it goes below the row.
constexpr std::size_t kLeastResult = 20;
// A port name gives up its start down to this width before a result wraps.
constexpr std::size_t kShortestPort = 12;

Cells HeaderCells() { return {"PORT", "STATE", "MCU", "%", "TIME", "DONE", "FAILED", "RESULT"}; }

Cells CellsOf(const StationRow& row) {
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", row.seconds);
  return {row.port,
          row.state,
          row.mcu > 0 ? std::to_string(row.mcu) + " of " + std::to_string(row.mcuCount) : "-",
          row.percent >= 0 ? std::to_string(row.percent) : "-",
          time,
          std::to_string(row.done),
          std::to_string(row.failed),
          row.result};
}

// Every column but the result, padded, and the two blanks before it; a cell
// wider than its column keeps its end ("...ports/com2") when `shorten`.
std::string Fixed(const Cells& cells, const Widths& widths, bool shorten) {
  std::string line;
  for (std::size_t i = 0; i < widths.size(); ++i) {
    std::string cell = cells[i];
    if (shorten && cell.size() > widths[i] && widths[i] > 3) {
      cell = "..." + cell.substr(cell.size() - (widths[i] - 3));
    }
    const std::string pad(cell.size() < widths[i] ? widths[i] - cell.size() : 0, ' ');
    line += (i > 0 ? " " : "") + (kLeft[i] ? cell + pad : pad + cell);
  }
  return line + "  ";
}

// `text` in lines of at most `width` columns, broken at blanks where it can.
std::vector<std::string> Wrapped(const std::string& text, std::size_t width) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (text.size() - at > width) {
    std::size_t cut = text.rfind(' ', at + width);
    if (cut == std::string::npos || cut <= at) cut = at + width;
    lines.push_back(text.substr(at, cut - at));
    at = cut;
    while (at < text.size() && text[at] == ' ') ++at;
  }
  lines.push_back(text.substr(at));
  return lines;
}

}  // namespace

bool StationTable::Draw(const std::vector<StationRow>& rows, int width) {
  std::vector<Cells> table{HeaderCells()};
  for (const auto& row : rows) table.push_back(CellsOf(row));
  // A unit's result is never cut: on a narrow terminal the other columns
  // shrink to what they hold, and a result that still does not fit wraps.
  const std::size_t limit = width > 1 ? static_cast<std::size_t>(width - 1) : std::string::npos;
  Widths widths = kWidths;
  bool shorten = false;
  const auto fits = [&] {
    for (const Cells& cells : table) {
      if (Fixed(cells, widths, shorten).size() + cells.back().size() > limit) return false;
    }
    return true;
  };
  if (!fits()) {
    widths.fill(0);
    std::size_t longest = 0;
    for (const Cells& cells : table) {
      for (std::size_t i = 0; i < widths.size(); ++i) {
        widths[i] = std::max(widths[i], cells[i].size());
      }
      longest = std::max(longest, cells.back().size());
    }
    // The blanks between the columns and before the result.
    std::size_t others = widths.size() + 1;
    for (std::size_t i = 1; i < widths.size(); ++i) others += widths[i];
    const std::size_t room = limit > others + longest ? limit - others - longest : 0;
    widths[0] = std::min(widths[0], std::max(room, kShortestPort));
    shorten = true;
  }

  std::string frame;
  // Back to the table's first line and clear from there down.
  if (drawnLines_ > 0) frame += "\x1b[" + std::to_string(drawnLines_) + "A\r\x1b[J";
  for (const auto& note : notes_) frame += note + "\n";
  notes_.clear();
  int lines = 0;
  for (const Cells& cells : table) {
    std::string fixed = Fixed(cells, widths, shorten);
    const std::string& result = cells.back();
    if (fixed.size() + result.size() <= limit) {
      frame += fixed + result + "\n";
      ++lines;
      continue;
    }
    // The result beside the columns, its further lines under its start; or,
    // with too little room there, all of it below the row, indented.
    const bool beside = limit >= fixed.size() + kLeastResult;
    std::size_t indent = fixed.size();
    if (beside) {
      frame += fixed;
    } else {
      if (fixed.size() > limit) fixed.resize(limit);
      frame += fixed + "\n";
      ++lines;
      indent = limit > kLeastResult ? 2 : 0;
    }
    const std::vector<std::string> parts = Wrapped(result, limit - indent);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      frame += (beside && i == 0 ? "" : std::string(indent, ' ')) + parts[i] + "\n";
      ++lines;
    }
  }
  drawnLines_ = lines;
  return std::fputs(frame.c_str(), out_) >= 0 && std::fflush(out_) == 0;
}

}  // namespace velkor::cli
