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

constexpr int kLogStep = 10;  // percent between two lines off a terminal
// Until this share of the bytes has gone, the time left is the estimate's:
// the first blocks carry the program request's wait, and a rate measured
// over them alone says minutes for a transfer of seconds.
constexpr double kMeasuredFrom = 0.1;

}  // namespace

Progress::Progress(std::FILE* out, bool terminal, int (*columns)(std::FILE*))
    : out_(out), terminal_(terminal), columns_(columns), transferStart_(Clock::now()) {}

void Progress::Plan(std::int64_t bytesPerMcu, int mcuCount) {
  bytesPerMcu_ = bytesPerMcu;
  plannedMcus_ = mcuCount;
  bytesDone_ = 0;
  estimateS_ = 0;
  transferStart_ = Clock::now();
}

std::int64_t Progress::Total(int mcuCount) const {
  return bytesPerMcu_ * std::max(plannedMcus_, mcuCount);
}

void Progress::BlockDone(std::int64_t bytes) { bytesDone_ += bytes; }

void Progress::Report(int percent, int mcu, int mcuCount) {
  if (out_ == nullptr) return;
  const bool newMcu = mcu != lastMcu_;
  reported_ = true;
  if (terminal_) {
    DrawBar(percent, mcu, mcuCount);
  } else {
    // The core rounds the last block's start up to 100 %: that line waits
    // for the block's end, so that it shows every byte.
    const bool complete = bytesDone_ >= bytesPerMcu_ * mcu;
    const int step = percent >= 100 && !complete ? 100 / kLogStep - 1 : percent / kLogStep;
    if (newMcu || step != lastStep_) LogLine(percent, mcu, mcuCount);
    lastStep_ = step;
  }
  lastPercent_ = percent;
  lastMcu_ = mcu;
  lastMcuCount_ = mcuCount;
}

void Progress::LogLine(int percent, int mcu, int mcuCount) {
  const double seconds = std::chrono::duration<double>(Clock::now() - transferStart_).count();
  const double perSecond = seconds > 0 ? static_cast<double>(bytesDone_) / seconds : 0;
  std::fprintf(out_, "%d%% of MCU %d, %s of %s kB, %.1f kB/s, %s\n", percent, mcu,
               Kilobytes(bytesDone_).c_str(), Kilobytes(Total(mcuCount)).c_str(),
               perSecond / 1000.0, MinutesSeconds(seconds).c_str());
  std::fflush(out_);
}

std::string Progress::BarLine(int width, int percent, int mcu, int mcuCount) const {
  const double seconds = std::chrono::duration<double>(Clock::now() - transferStart_).count();
  const std::int64_t total = Total(mcuCount);
  char head[48];
  std::snprintf(head, sizeof head, "%3d%%  MCU %d of %d", percent, mcu, mcuCount);
  const std::string bytes = Kilobytes(bytesDone_) + "/" + Kilobytes(total) + " kB";
  std::string rate = "-- kB/s";
  std::string left = "--:-- left";
  const double done = total > 0 ? static_cast<double>(bytesDone_) / static_cast<double>(total) : 0;
  if (bytesDone_ > 0 && seconds > 0) {
    const double perSecond = static_cast<double>(bytesDone_) / seconds;
    char r[32];
    std::snprintf(r, sizeof r, "%.1f kB/s", perSecond / 1000.0);
    rate = r;
    if (estimateS_ <= 0 || done >= kMeasuredFrom) {
      left = MinutesSeconds(static_cast<double>(total - bytesDone_) / perSecond) + " left";
    }
  }
  if (estimateS_ > 0 && done < kMeasuredFrom) {
    left = MinutesSeconds(estimateS_ * (1.0 - done)) + " left";
  }

  // The least telling pieces go first when the line is too narrow.
  const int usable = std::max(width - 1, 1);  // the last column would wrap on some terminals
  const std::vector<std::vector<std::string>> layouts{
      {head, bytes, rate, left}, {head, bytes, left}, {head, left}, {head}};
  std::string info;
  int bar = 0;
  for (const auto& pieces : layouts) {
    info = Join(pieces);
    bar = std::min(usable - static_cast<int>(info.size()) - 3, kMaxBar);
    if (bar >= kMinBar) break;
  }
  if (bar < kMinBar) return info.substr(0, static_cast<std::size_t>(usable));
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
  drawnWidth_ = shown;
  std::fputs(("\r" + line).c_str(), out_);
  std::fflush(out_);
  lineOpen_ = true;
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
  if (out_ == nullptr || !reported_) return;
  EndLine();
  const double seconds = std::chrono::duration<double>(Clock::now() - transferStart_).count();
  const int mcus = lastPercent_ == 100 ? lastMcu_ : lastMcu_ - 1;
  std::fprintf(out_, "%d of %d MCU%s, %lld bytes, %.1f s\n", mcus, lastMcuCount_,
               lastMcuCount_ == 1 ? "" : "s", static_cast<long long>(bytesDone_), seconds);
  std::fflush(out_);
  reported_ = false;
}

}  // namespace velkor::cli
