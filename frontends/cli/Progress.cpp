/*
 * Shows the progress of a transfer, as a bar redrawn in place on a terminal and as plain lines
 * elsewhere. Plan sets the totals and restarts the clock, BlockDone adds up bytes, and Report
 * draws from both, so new bytes show only at the next Report. EndLine has to come before other
 * output on the same terminal, or that would continue the bar's line. Summary closes the bar and
 * prints the totals.
 */
#include "Progress.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velkor::cli {

namespace {

constexpr int kDefaultColumns = 80;
constexpr int kMinBar = 8;  // narrower than this, the bar is left out
constexpr int kMaxBar = 60;

std::string MinutesSeconds(double seconds) {
  // Negative times count as 0. 125.4 seconds round to 125 and print as 2:05.
  const long s = std::lround(std::max(seconds, 0.0));
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

std::string Kilobytes(std::int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(bytes) / 1000.0);
  return text;
}

std::string Join(const std::vector<std::string>& pieces) {
  std::string line;
  for (const auto& p : pieces) line += (line.empty() ? "" : "  ") + p;
  return line;
}

}  // namespace

Progress::Progress(std::FILE* out, bool terminal, int (*columns)(std::FILE*))
    : out_(out), terminal_(terminal), columns_(columns), transferStart_(Clock::now()) {}

void Progress::Plan(std::int64_t bytesPerMcu, int mcuCount) {
  bytesPerMcu_ = bytesPerMcu;
  plannedMcus_ = mcuCount;
  bytesDone_ = 0;
  // Restarted here so that time spent before the transfer does not lower the rate.
  transferStart_ = Clock::now();
}

void Progress::BlockDone(std::int64_t bytes) { bytesDone_ += bytes; }

void Progress::Report(int percent, int mcu, int mcuCount) {
  // Without a stream nothing is drawn, and EndLine and Summary then stay silent as well.
  if (out_ == nullptr) return;
  const bool newMcu = mcu != lastMcu_;
  if (terminal_) {
    // Drawn on every call, even at the same percentage, because bytes, rate and time left may have
    // changed.
    DrawBar(percent, mcu, mcuCount);
  } else if (newMcu || percent != lastPercent_) {
    std::fprintf(out_, "%d%% of MCU %d\n", percent, mcu);
    std::fflush(out_);
  }
  lastPercent_ = percent;
  lastMcu_ = mcu;
  lastMcuCount_ = mcuCount;
}

std::string Progress::BarLine(int width, int percent, int mcu, int mcuCount) const {
  const double seconds = std::chrono::duration<double>(Clock::now() - transferStart_).count();
  const std::int64_t total = bytesPerMcu_ * std::max(plannedMcus_, mcuCount);
  char head[48];
  std::snprintf(head, sizeof head, "%3d%%  MCU %d of %d", percent, mcu, mcuCount);
  const std::string bytes = Kilobytes(bytesDone_) + "/" + Kilobytes(total) + " kB";
  std::string rate = "-- kB/s";
  std::string left = "--:-- left";
  // Before the first byte there is no rate to divide by, so the dashes stay. 50000 of 200000 bytes
  // in 10 s give 5.0 kB/s and 150000 / 5000 = 30 s, "0:30 left".
  if (bytesDone_ > 0 && seconds > 0) {
    const double perSecond = static_cast<double>(bytesDone_) / seconds;
    char r[32];
    std::snprintf(r, sizeof r, "%.1f kB/s", perSecond / 1000.0);
    rate = r;
    left = MinutesSeconds(static_cast<double>(total - bytesDone_) / perSecond) + " left";
  }

  // The least telling pieces go first when the line is too narrow.
  const int usable = std::max(width - 1, 1);  // the last column would wrap on some terminals
  const std::vector<std::vector<std::string>> layouts{
      {head, bytes, rate, left}, {head, bytes, left}, {head, left}, {head}};
  std::string info;
  int bar = 0;
  for (const auto& pieces : layouts) {
    info = Join(pieces);
    // The 3 are the two brackets and the space after them. At 80 columns 79 are usable; a 52
    // character text leaves a bar of 24.
    bar = std::min(usable - static_cast<int>(info.size()) - 3, kMaxBar);
    if (bar >= kMinBar) break;
  }
  // Here `info` is the bare head, cut if even that is too wide.
  if (bar < kMinBar) return info.substr(0, static_cast<std::size_t>(usable));
  // The clamp keeps both string lengths from going negative. Division rounds down, so the bar is
  // full only at 100: 50% of 24 fills 12.
  const int filled = std::clamp(percent, 0, 100) * bar / 100;
  return "[" + std::string(static_cast<std::size_t>(filled), '#') +
         std::string(static_cast<std::size_t>(bar - filled), '.') + "] " + info;
}

void Progress::DrawBar(int percent, int mcu, int mcuCount) {
  const int width = columns_ != nullptr ? columns_(out_) : kDefaultColumns;
  std::string line = BarLine(width > 0 ? width : kDefaultColumns, percent, mcu, mcuCount);
  // Blank out what a longer earlier line left behind, within today's width.
  const std::size_t shown = line.size();
  const std::size_t limit = static_cast<std::size_t>(std::max(width - 1, 1));
  if (shown < drawnWidth_) line.append(std::min(drawnWidth_, limit) - shown, ' ');
  // The length without the blanks, since the next drawing has only this text to cover.
  drawnWidth_ = shown;
  std::fputs(("\r" + line).c_str(), out_);
  std::fflush(out_);
  lineOpen_ = true;
  barDrawn_ = true;
}

void Progress::EndLine() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
  // The new line is empty, so the next bar has nothing to blank out.
  drawnWidth_ = 0;
}

void Progress::Summary() {
  if (!barDrawn_) return;
  EndLine();
  const double seconds = std::chrono::duration<double>(Clock::now() - transferStart_).count();
  // The last MCU counts only if its final report was 100: stopping at 40% of MCU 2 gives 1.
  const int mcus = lastPercent_ == 100 ? lastMcu_ : lastMcu_ - 1;
  std::fprintf(out_, "%d of %d MCU%s, %lld bytes, %.1f s\n", mcus, lastMcuCount_,
               lastMcuCount_ == 1 ? "" : "s", static_cast<long long>(bytesDone_), seconds);
  std::fflush(out_);
  barDrawn_ = false;
}

}  // namespace velkor::cli
