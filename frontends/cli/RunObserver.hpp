// Everything the command line makes of the core's events: the verbose
// lines, the wire trace, the JSON events, the result's facts and the bytes
// of the progress display.
#pragma once

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "JsonLines.hpp"
#include "Progress.hpp"
#include "velkor/Events.hpp"
#include "velkor/PortInfo.hpp"
#include "velkor/Protocol.hpp"

namespace velkor::cli {

struct ObserverOutputs {
  std::FILE* verbose = nullptr;  // stderr with -v
  std::FILE* trace = nullptr;    // the --trace file
  std::FILE* json = nullptr;     // stdout with --json
  bool scanning = false;         // every COM port is tried
};

class RunObserver : public LoaderObserver {
 public:
  RunObserver(const ObserverOutputs& outputs, Result& report, Progress& progress);

  void OnEvent(const Event& event) override;

  // The line after "Can not connect to a motor controller.": which ports
  // were tried and why none answered.
  std::string NoControllerDetail() const;
  // The last profile chosen, for the file checks' detail lines.
  const events::ProfileChosen* Profile() const { return profileKnown_ ? &profile_ : nullptr; }
  // Who answered, once someone did.
  const events::Identified* Identity() const { return identified_ ? &identity_ : nullptr; }
  // The MCU being programmed, 0 before the first.
  int CurrentMcu() const { return mcu_; }
  // The device whose line went away during the command, "" while it is there.
  const std::string& LostDevice() const { return lostDevice_; }
  // The last port tried, named, and why it was refused; "" when it opened.
  std::string LastRefusal() const;
  // A verbose line ("* " and the text), when verbose output is on.
  void Verbose(const std::string& text);

 private:
  void VerboseLine(const Event& event);
  void TraceLine(const Event& event);
  // The port behind a COM number the scan skipped, or null for none.
  const PortInfo* Skipped(std::int64_t number);

  ObserverOutputs out_;
  Result& report_;
  Progress& progress_;
  EventJson json_;

  struct Tried {
    std::string name;
    std::string devicePath;
    bool opened = false;
    std::string error;
    int code = 0;           // the OS's error code
    bool noDevice = false;  // the COM number or path names no device
  };
  std::vector<Tried> tried_;
  // The machine's ports, once the scan has skipped one: a skipped COM
  // number with a device was no USB port.
  std::optional<std::vector<PortInfo>> ports_;
  std::vector<std::string> notUsb_;  // "COM3 (/dev/ttyS0)"
  int passedOver_ = 0;               // scanned COM numbers without a device
  std::string portName_;
  std::int32_t rate_ = 0;
  events::ProfileChosen profile_;
  bool profileKnown_ = false;
  events::Identified identity_;
  bool identified_ = false;
  int mcu_ = 0;
  std::int64_t mcuStartUs_ = 0;
  std::optional<std::int64_t> lastTraceUs_;  // the trace's previous line
  int mcuCount_ = 0;
  std::string lostDevice_;
  std::map<std::string, std::string> latencyNotes_;  // by device path, as before the run
};

}  // namespace velkor::cli
