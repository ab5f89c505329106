#include "Progress.hpp"

#include <algorithm>
#include <cmath>

namespace velkor::cli {

namespace {

constexpr int kBarWidth = 24;

std::string MinutesSeconds(double seconds) {
  const long s = std::lround(std::max(seconds, 0.0));
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  return text;
}

}  // namespace

Progress::Progress(std::FILE* out, bool terminal)
    : out_(out), terminal_(terminal), commandStart_(Clock::now()) {}

void Progress::Report(int percent, int mcu, int mcuCount) {
  const bool newMcu = mcu != lastMcu_;
  if (newMcu) {
    mcuStart_ = Clock::now();
    mcuStartPercent_ = percent;
  }
  if (terminal_) {
    DrawBar(percent, mcu, mcuCount);
  } else if (newMcu || percent != lastPercent_) {
    std::fprintf(out_, "%d%% of MCU %d\n", percent, mcu);
    std::fflush(out_);
  }
  lastPercent_ = percent;
  lastMcu_ = mcu;
}

void Progress::DrawBar(int percent, int mcu, int mcuCount) {
  const auto now = Clock::now();
  const double gone = std::chrono::duration<double>(now - commandStart_).count();
  const double mcuSeconds = std::chrono::duration<double>(now - mcuStart_).count();
  const int shown = std::clamp(percent, 0, 100);

  // Percent per second on this MCU so far; every later MCU takes a full 100.
  std::string left = "--:--";
  const int done = percent - mcuStartPercent_;
  if (done > 0 && mcuSeconds > 0) {
    const double rate = done / mcuSeconds;
    left = MinutesSeconds((100 - shown) / rate + std::max(mcuCount - mcu, 0) * 100 / rate);
  }

  const int filled = shown * kBarWidth / 100;
  std::string line = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                     std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] ";
  char middle[64];
  std::snprintf(middle, sizeof middle, "%3d%% of MCU %d/%d  ", percent, mcu, mcuCount);
  line += middle;
  line += MinutesSeconds(gone) + " gone  " + left + " left";

  // Blank out what a longer earlier line left behind.
  const std::size_t width = line.size() - 1;
  if (width < drawnWidth_) line.append(drawnWidth_ - width, ' ');
  drawnWidth_ = width;
  std::fputs(line.c_str(), out_);
  std::fflush(out_);
  lineOpen_ = true;
}

void Progress::EndLine() {
  if (!lineOpen_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  lineOpen_ = false;
  drawnWidth_ = 0;
}

}  // namespace velkor::cli
