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

// The lines of `drawn` (the header's, then each row's) that fit `height`
// lines with the cursor's line below them: a table taller than that is
// redrawn from the top of the screen, and the lines that scrolled off it
// would pile up above. Then the rows a unit is on come first, in port order,
// and one last line counts the ports left out by their state.
std::vector<std::string> Fitted(const std::vector<std::vector<std::string>>& drawn,
                                const std::vector<StationRow>& rows, int height,
                                std::size_t width) {
  std::vector<std::string> all;
  for (const auto& lines : drawn) all.insert(all.end(), lines.begin(), lines.end());
  const std::size_t room = height > 2 ? static_cast<std::size_t>(height - 1) : 0;
  if (room == 0 || all.size() <= room) return all;
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].state != kWaitingState) order.push_back(i);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].state == kWaitingState) order.push_back(i);
  }
  std::vector<std::string> shown = drawn.front();
  std::vector<bool> left(rows.size(), true);
  for (const std::size_t i : order) {
    const auto& lines = drawn[i + 1];
    // The count's line stays free.
    if (shown.size() + lines.size() + 1 > room) break;
    shown.insert(shown.end(), lines.begin(), lines.end());
    left[i] = false;
  }
  std::vector<std::pair<std::string, int>> states;
  int more = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!left[i]) continue;
    ++more;
    auto at = std::find_if(states.begin(), states.end(),
                           [&](const auto& s) { return s.first == rows[i].state; });
    if (at == states.end()) {
      states.emplace_back(rows[i].state, 1);
    } else {
      ++at->second;
    }
  }
  std::string count = "... " + std::to_string(more) + " more port" + (more == 1 ? "" : "s") + ":";
  for (std::size_t i = 0; i < states.size(); ++i) {
    count += (i > 0 ? "; " : " ") + std::to_string(states[i].second) + " " + states[i].first;
  }
  if (count.size() > width) count.resize(width);
  shown.push_back(count);
  return shown;
}

}  // namespace

bool StationTable::Draw(const std::vector<StationRow>& rows, int width, int height) {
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

  // Each row's lines, the header's first.
  std::vector<std::vector<std::string>> drawn;
  for (const Cells& cells : table) {
    auto& lines = drawn.emplace_back();
    std::string fixed = Fixed(cells, widths, shorten);
    const std::string& result = cells.back();
    if (fixed.size() + result.size() <= limit) {
      lines.push_back(fixed + result);
      continue;
    }
    // The result beside the columns, its further lines under its start; or,
    // with too little room there, all of it below the row, indented.
    const bool beside = limit >= fixed.size() + kLeastResult;
    std::size_t indent = fixed.size();
    if (!beside) {
      if (fixed.size() > limit) fixed.resize(limit);
      lines.push_back(fixed);
      indent = limit > kLeastResult ? 2 : 0;
    }
    const std::vector<std::string> parts = Wrapped(result, limit - indent);
    for (std::size_t i = 0; i < parts.size(); ++i) {
      lines.push_back((beside && i == 0 ? fixed : std::string(indent, ' ')) + parts[i]);
    }
  }
  const std::vector<std::string> shown = Fitted(drawn, rows, height, limit);

  std::string frame;
  // Back to the table's first line and clear from there down.
  if (drawnLines_ > 0) frame += "\x1b[" + std::to_string(drawnLines_) + "A\r\x1b[J";
  for (const auto& note : notes_) frame += note + "\n";
  notes_.clear();
  for (const auto& line : shown) frame += line + "\n";
  drawnLines_ = static_cast<int>(shown.size());
  return std::fputs(frame.c_str(), out_) >= 0 && std::fflush(out_) == 0;
}

}  // namespace velkor::cli
