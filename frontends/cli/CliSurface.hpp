// The command line's stand-in for the window: the options take the place of
// the controls, the status line goes to stdout and error boxes to stderr.
#pragma once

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

class CliSurface : public OperatorSurface {
 public:
  CliSurface(const SurfaceOptions& options, Progress& progress);

  void SetStatusText(std::string_view text) override;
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
  Progress& progress_;
  std::string fileName_;
  std::string portText_;
  bool autoDetect_;
  bool highSpeed_;
  std::string status_;
};

// "12%" or "12% of MCU 1": the texts that the progress display stands for.
bool IsProgressText(std::string_view text);

}  // namespace velkor::cli
