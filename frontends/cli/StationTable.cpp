#include "StationTable.hpp"

namespace velkor::cli {

namespace {

std::string Format(const char* port, const char* state, const char* mcu, const char* percent,
                   const char* time, const char* done, const char* failed, const char* result) {
  char line[512];
  std::snprintf(line, sizeof line, "%-14s %-24s %-9s %4s %8s %5s %6s  %s", port, state, mcu,
                percent, time, done, failed, result);
  return line;
}

}  // namespace

std::string StationHeader() {
  return Format("PORT", "STATE", "MCU", "%", "TIME", "DONE", "FAILED", "RESULT");
}

std::string StationLine(const StationRow& row) {
  const std::string mcu =
      row.mcu > 0 ? std::to_string(row.mcu) + " of " + std::to_string(row.mcuCount) : "-";
  const std::string percent = row.percent >= 0 ? std::to_string(row.percent) : "-";
  char time[32];
  std::snprintf(time, sizeof time, "%.1f s", row.seconds);
  return Format(row.port.c_str(), row.state.c_str(), mcu.c_str(), percent.c_str(), time,
                std::to_string(row.done).c_str(), std::to_string(row.failed).c_str(),
                row.result.c_str());
}

bool StationTable::Draw(const std::vector<StationRow>& rows, int width) {
  std::string frame;
  // Back to the table's first line and clear from there down.
  if (drawnLines_ > 0) frame += "\x1b[" + std::to_string(drawnLines_) + "A\r\x1b[J";
  for (const auto& note : notes_) frame += note + "\n";
  notes_.clear();
  const auto add = [&frame, width](std::string line) {
    if (width > 1 && line.size() >= static_cast<std::size_t>(width)) {
      line.resize(static_cast<std::size_t>(width - 1));
    }
    frame += line + "\n";
  };
  add(StationHeader());
  for (const auto& row : rows) add(StationLine(row));
  drawnLines_ = static_cast<int>(rows.size()) + 1;
  return std::fputs(frame.c_str(), out_) >= 0 && std::fflush(out_) == 0;
}

}  // namespace velkor::cli
