#include "CliSurface.hpp"

#include <cstdio>

#include "Console.hpp"
#include "velkor/f_Update.hpp"

namespace velkor::cli {

namespace {

std::size_t SkipDigits(std::string_view text, std::size_t at) {
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') ++at;
  return at;
}

}  // namespace

bool IsProgressText(std::string_view text) {
  std::size_t at = text.starts_with('-') ? 1 : 0;
  const std::size_t digits = SkipDigits(text, at);
  if (digits == at || digits == text.size() || text[digits] != '%') return false;
  const std::string_view rest = text.substr(digits + 1);
  constexpr std::string_view kOfMcu = " of MCU ";
  if (rest.empty()) return true;
  if (!rest.starts_with(kOfMcu)) return false;
  const std::size_t mcu = kOfMcu.size();
  return SkipDigits(rest, mcu) == rest.size() && rest.size() > mcu;
}

CliSurface::CliSurface(const SurfaceOptions& options, const StatusStreams& streams,
                       Progress& progress)
    : streams_(streams),
      progress_(progress),
      fileName_(options.fileName),
      portText_(options.port.value_or("COM1")),
      autoDetect_(!options.port),
      highSpeed_(options.highSpeed) {}

void CliSurface::SetStatusText(std::string_view text) {
  status_ = text;
  // Clearing the window's status line has nothing to print; progress texts
  // are drawn by ReportProgress.
  if (text.empty() || IsProgressText(text)) return;
  std::FILE* out = text == msg::Connecting ? streams_.connecting : streams_.result;
  if (out == nullptr) return;
  progress_.EndLine();
  std::fprintf(out, "%s\n", status_.c_str());
  std::fflush(out);
}

void CliSurface::ShowErrorBox(std::string_view text) {
  if (!firstError_) firstError_ = std::string(text);
  progress_.Summary();
  progress_.EndLine();
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  if (ErrorDetail) {
    const std::string detail = ErrorDetail(text);
    if (!detail.empty()) std::fprintf(stderr, "velkor-loader: %s\n", detail.c_str());
  }
  std::fflush(stderr);
}

void CliSurface::ReportProgress(int percent, int mcu, int mcuCount) {
  progress_.Report(percent, mcu, mcuCount);
}

bool CliSurface::CancelRequested() { return Interrupted(); }

}  // namespace velkor::cli
