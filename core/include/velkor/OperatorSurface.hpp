// The window operations that the loader logic uses. Every front end (the
// windows, the command line, the recording surface of the tests) implements
// this; the logic reaches the operator through nothing else.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velkor/platform.hpp"

namespace velkor {

enum class StatusColour { Neutral, Red, Lime };

// What a status text says, for a front end that shows the kinds apart (the
// command line prints results, draws progress, and notes the search).
enum class StatusKind { Cleared, Connecting, Progress, Result };

// The window's controls, in the order the window creates them.
enum class Control {
  lbPrompt,
  Label1,
  Label2,
  lbCOMPort,
  lbPoorPort,
  Label4,
  ePGMFileName,
  btSelectPGMFile,
  btPGMLoad,
  btVersion,
  cbAutoSelectCOMPort,
  cbPort,
  cbHighSpeed,
};

// The idle limit of a front end that has no window events to handle. Input
// and signals end an idle at once where the platform can wait for them, so
// this only bounds a stop request that cannot wake the wait; each wake-up
// costs CPU on a wait that may last seconds.
inline constexpr std::uint32_t kWindowlessIdleLimitMs = 50;

class OperatorSurface {
 public:
  virtual ~OperatorSurface() = default;

  // Texts are UTF-8.
  virtual void SetStatusText(std::string_view text) = 0;
  // The logic sets every status text through this; a window shows each kind
  // alike.
  virtual void ShowStatus(std::string_view text, StatusKind kind) {
    (void)kind;
    SetStatusText(text);
  }
  virtual std::string StatusText() const = 0;
  virtual void SetStatusColour(StatusColour colour) = 0;
  virtual void HidePoorPortWarning() = 0;
  virtual std::string PortText() const = 0;
  virtual void SetPortText(std::string_view text) = 0;
  virtual std::string FileName() const = 0;
  virtual void DisablePortBox() = 0;
  virtual bool AutoDetect() const = 0;
  // A window runs its auto-detect click handler on this change as well.
  virtual void SetAutoDetect(bool on) = 0;
  // True only while the high-speed box is both visible and checked.
  virtual bool HighSpeedOption() const = 0;
  // Modal; caption "Error", error icon. Returns once dismissed.
  virtual void ShowErrorBox(std::string_view text) = 0;
  virtual void ProcessPendingEvents() = 0;
  // Used by DisableAllComponent and EnableAllComponent only.
  virtual void SetControlEnabled(Control control, bool enabled) = 0;

  // For front ends without a window: called after every progress text.
  virtual void ReportProgress(int percent, int mcu, int mcuCount) {
    (void)percent;
    (void)mcu;
    (void)mcuCount;
  }
  // The longest idle between two polls of a wait. A window keeps 1 ms so its
  // events are handled at once; a front end without window events may idle
  // longer, since arriving input still ends the idle where the platform can
  // wait for it.
  virtual std::uint32_t IdleLimitMs() const { return 1; }
  // One such idle: until input may have arrived on the port, an event is
  // pending or maxMs pass. A window that can wait for its own events and the
  // port together overrides it.
  virtual void IdleUntilInput(THandle port, std::int32_t queued, std::int32_t awaited,
                              std::uint32_t maxMs) {
    os::WaitForInput(port, queued, awaited, maxMs);
  }
  // Polled at every wait; true ends the running command with Cancelled.
  virtual bool CancelRequested() { return false; }
};

}  // namespace velkor
