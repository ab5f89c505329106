// The command line's stand-in for the window: the options take the place of
// the controls, the status line goes to its streams and error boxes to
// stderr, each followed by a line that says what and where when there is one.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>

#include "Progress.hpp"
#include "velkor/OperatorSurface.hpp"

namespace velkor::cli {

struct SurfaceOptions {
  std::string fileName;
  std::optional<std::string> port;  // absent: auto-detect
  bool highSpeed = false;
  bool usbOnly = false;  // the scan tries USB serial ports only
};

// Where the status line's texts go. "Trying to connect ..." is a progress
// note; every other text is a result.
struct StatusStreams {
  std::FILE* connecting = stdout;  // null: not shown
  std::FILE* result = stdout;
};

class CliSurface : public OperatorSurface {
 public:
  CliSurface(const SurfaceOptions& options, const StatusStreams& streams, Progress& progress);

  // What follows an error box's text on stderr: the object and the reason.
  std::function<std::string(std::string_view text)> ErrorDetail;
  // The first error box's text, when one was shown.
  const std::optional<std::string>& FirstError() const { return firstError_; }

  void SetStatusText(std::string_view text) override { status_ = text; }
  void ShowStatus(std::string_view text, StatusKind kind) override;
  std::string StatusText() const override { return status_; }
  void SetStatusColour(StatusColour) override {}
  void HidePoorPortWarning() override {}
  std::string PortText() const override { return portText_; }
  void SetPortText(std::string_view text) override { portText_ = text; }
  std::string FileName() const override { return fileName_; }
  void DisablePortBox() override {}
  bool AutoDetect() const override { return autoDetect_; }
  void SetAutoDetect(bool on) override { autoDetect_ = on; }
  bool HighSpeedOption() const override { return highSpeed_; }
  void ShowErrorBox(std::string_view text) override;
  void ProcessPendingEvents() override {}
  void SetControlEnabled(Control, bool) override {}
  void ReportProgress(int percent, int mcu, int mcuCount) override;
  bool CancelRequested() override;
  // No window events: idle until input arrives (or a signal), up to the limit.
  std::uint32_t IdleLimitMs() const override { return kWindowlessIdleLimitMs; }

 private:
  StatusStreams streams_;
  Progress& progress_;
  std::optional<std::string> firstError_;
  std::string fileName_;
  std::string portText_;
  bool autoDetect_;
  bool highSpeed_;
  std::string status_;
};

}  // namespace velkor::cli
