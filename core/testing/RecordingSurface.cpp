/*
 * Turns the calls of the loader logic into an ordered log of short lines while keeping the state
 * that a real window would hold. Setters update the state and append a line, and getters read that
 * state back. Two hooks let a test act from inside an error box or an event pump, for example to
 * click again while a command runs.
 */
#include "RecordingSurface.hpp"

#include "velkor/Form.hpp"

namespace velkor::testing {

const char* ControlName(Control c) {
  switch (c) {
    case Control::lbPrompt:
      return "lbPrompt";
    case Control::Label1:
      return "Label1";
    case Control::Label2:
      return "Label2";
    case Control::lbCOMPort:
      return "lbCOMPort";
    case Control::lbPoorPort:
      return "lbPoorPort";
    case Control::Label4:
      return "Label4";
    case Control::ePGMFileName:
      return "ePGMFileName";
    case Control::btSelectPGMFile:
      return "btSelectPGMFile";
    case Control::btPGMLoad:
      return "btPGMLoad";
    case Control::btVersion:
      return "btVersion";
    case Control::cbAutoSelectCOMPort:
      return "cbAutoSelectCOMPort";
    case Control::cbPort:
      return "cbPort";
    case Control::cbHighSpeed:
      return "cbHighSpeed";
  }
  return "?";
}

const char* ColourName(StatusColour c) {
  switch (c) {
    case StatusColour::Neutral:
      return "Neutral";
    case StatusColour::Red:
      return "Red";
    case StatusColour::Lime:
      return "Lime";
  }
  return "?";
}

// Seeds the map from kLayout, so Enabled, which uses at() and throws for a missing key, works for
// those controls before any SetControlEnabled call.
RecordingSurface::RecordingSurface() {
  for (const ControlLayout& c : kLayout) enabled[c.id] = c.enabled;
}

void RecordingSurface::SetStatusText(std::string_view text) {
  status = std::string(text);
  statusTexts.push_back(status);
  log.push_back("status:" + status);
}

void RecordingSurface::SetStatusColour(StatusColour c) {
  colour = c;
  log.push_back(std::string("colour:") + ColourName(c));
}

void RecordingSurface::HidePoorPortWarning() {
  poorPortVisible = false;
  log.push_back("hidepoor");
}

void RecordingSurface::SetPortText(std::string_view text) {
  portText = std::string(text);
  log.push_back("port:" + portText);
}

// Goes through SetControlEnabled, so the log gets "enable:cbPort=0" as well.
void RecordingSurface::DisablePortBox() { SetControlEnabled(Control::cbPort, false); }

void RecordingSurface::SetAutoDetect(bool on) {
  // Logged before the early return, so a call that changes nothing still shows. From the initial
  // true, SetAutoDetect(false) logs "autodetect:0" and enables cbPort without an "enable:" line; a
  // second such call only logs.
  log.push_back(std::string("autodetect:") + (on ? "1" : "0"));
  if (autoDetect == on) return;
  autoDetect = on;
  // The window's own click rule runs on a programmatic change too.
  enabled[Control::cbPort] = !autoDetect;
}

void RecordingSurface::ShowErrorBox(std::string_view text) {
  errorBoxes.emplace_back(text);
  log.push_back("error:" + std::string(text));
  // The box is recorded before the hook runs, so the hook already finds it in errorBoxes and log.
  if (onErrorBox) onErrorBox(std::string(text));
}

void RecordingSurface::ProcessPendingEvents() {
  // Counted before the hook, which therefore sees 1 on the first call.
  ++eventsProcessed;
  if (onEvents) onEvents();
}

void RecordingSurface::SetControlEnabled(Control control, bool on) {
  enabled[control] = on;
  log.push_back(std::string("enable:") + ControlName(control) + "=" + (on ? "1" : "0"));
}

}  // namespace velkor::testing
