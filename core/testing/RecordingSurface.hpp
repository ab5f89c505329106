// An OperatorSurface that records what the logic shows and keeps the
// window's control states, so that tests can check both.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "velkor/OperatorSurface.hpp"

namespace velkor::testing {

class RecordingSurface : public OperatorSurface {
 public:
  RecordingSurface();

  // What the operator saw, in order: "status:<text>", "colour:<Neutral|Red|Lime>",
  // "error:<text>", "port:<text>", "autodetect:<0|1>", "hidepoor",
  // "enable:<control>=<0|1>".
  std::vector<std::string> log;
  std::vector<std::string> errorBoxes;
  std::vector<std::string> statusTexts;  // every text set, in order

  // Window state.
  std::string status;
  StatusColour colour = StatusColour::Neutral;
  std::string portText = "COM1";
  std::string fileName;
  bool autoDetect = true;
  bool highSpeedVisible = false;
  bool highSpeedChecked = true;
  bool poorPortVisible = false;
  std::map<Control, bool> enabled;

  // Hooks: run inside ProcessPendingEvents and while an error box is up.
  std::function<void()> onEvents;
  std::function<void(const std::string&)> onErrorBox;
  int eventsProcessed = 0;
  bool cancel = false;
  std::uint32_t idleLimitMs = 1;

  void SetStatusText(std::string_view text) override;
  std::string StatusText() const override { return status; }
  void SetStatusColour(StatusColour c) override;
  void HidePoorPortWarning() override;
  std::string PortText() const override { return portText; }
  void SetPortText(std::string_view text) override;
  std::string FileName() const override { return fileName; }
  void DisablePortBox() override;
  bool AutoDetect() const override { return autoDetect; }
  void SetAutoDetect(bool on) override;
  bool HighSpeedOption() const override { return highSpeedVisible && highSpeedChecked; }
  void ShowErrorBox(std::string_view text) override;
  void ProcessPendingEvents() override;
  void SetControlEnabled(Control control, bool on) override;
  bool CancelRequested() override { return cancel; }
  std::uint32_t IdleLimitMs() const override { return idleLimitMs; }

  bool Enabled(Control c) const { return enabled.at(c); }
};

const char* ControlName(Control c);
const char* ColourName(StatusColour c);

}  // namespace velkor::testing
