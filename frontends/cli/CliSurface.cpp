/*
 * Shows the loader's status, progress and error calls as console lines. Text that is printed
 * shares the terminal with the progress display, so the progress line is ended first and the
 * stream is flushed afterwards. The status text is stored even when it is not printed, so
 * StatusText still returns it.
 */
#include "CliSurface.hpp"

#include <cstdio>

#include "Console.hpp"

namespace velkor::cli {

// Without a port option the surface starts in auto-detect mode with "COM1" as its port text.
CliSurface::CliSurface(const SurfaceOptions& options, const StatusStreams& streams,
                       Progress& progress)
    : streams_(streams),
      progress_(progress),
      fileName_(options.fileName),
      portText_(options.port.value_or("COM1")),
      autoDetect_(!options.port),
      highSpeed_(options.highSpeed) {}

void CliSurface::ShowStatus(std::string_view text, StatusKind kind) {
  status_ = text;
  // Clearing the window's status line has nothing to print; progress texts
  // are drawn by ReportProgress.
  if (kind == StatusKind::Cleared || kind == StatusKind::Progress) return;
  std::FILE* out = kind == StatusKind::Connecting ? streams_.connecting : streams_.result;
  if (out == nullptr) return;
  progress_.EndLine();
  std::fprintf(out, "%s\n", status_.c_str());
  std::fflush(out);
}

void CliSurface::ShowErrorBox(std::string_view text) {
  // Only the first box is kept for FirstError; later ones are still printed.
  if (!firstError_) firstError_ = std::string(text);
  progress_.Summary();
  progress_.EndLine();
  // Flushing stdout first keeps earlier output ahead of the error when both streams end in the
  // same place.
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
