// Station mode: many ports at once, unit after unit, one runner per port
// (the loader state is process-wide, so parallel updates need workers of
// their own), and a production record per unit. What the operator sees is
// the view's: a live table, or JSON Lines.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Records.hpp"
#include "UnitRunner.hpp"

namespace velkor::production {

enum class StationPhase {
  Updating,         // the update worker runs
  AwaitingRemoval,  // loop: the last unit still answers
  AwaitingUnit,     // loop: no unit answers yet
  Stopped,
};

// Where a port's last or present unit is.
enum class UnitState { Connecting, Programming, Updated, Interrupted, Failed, Waiting, Stopped };

struct PortStatus {
  std::string port;
  StationPhase phase = StationPhase::Updating;
  UnitState state = UnitState::Connecting;
  bool lastNotRecorded = false;  // the last unit's record is missing or incomplete
  int mcu = 0;                   // 0 until an MCU has started
  int mcuCount = 0;
  int percent = -1;    // -1 before the first progress report
  std::string result;  // the last unit's text
  double seconds = 0;  // of the unit in progress, or of the last one
  int succeeded = 0;
  int failed = 0;
  int notRecorded = 0;
};

struct StationSummary {
  // The station's own run, as a unit's result has it.
  std::chrono::system_clock::time_point started;
  double durationS = 0;
  FileInfo file;
  int succeeded = 0;
  int failed = 0;
  int notRecorded = 0;
  bool interrupted = false;
  int exitStatus = 0;
  std::optional<std::string> records;
  std::vector<PortStatus> ports;
};

// What the operator is shown. Each call may fail to write; Failed() then
// stops the station as Ctrl-C would, since nobody could be told when to
// change units.
class StationView {
 public:
  virtual ~StationView() = default;
  virtual void OnPhase(const PortStatus& port) = 0;
  virtual void OnWorkerLine(const PortStatus& port, const std::string& line) = 0;
  virtual void OnText(const PortStatus& port, const std::string& text) = 0;
  // The result made for a unit whose worker ended without one.
  virtual void OnMadeResult(const PortStatus& port, const Result& result) = 0;
  // Called often; the view redraws when it wants to.
  virtual void OnTick(const std::vector<PortStatus>& ports) = 0;
  virtual void OnEnd(const StationSummary& summary) = 0;
  virtual bool Failed() const = 0;
};

struct StationOptions {
  std::string fileName;
  // The file's signature as the station found it before its start, for its
  // result.
  std::optional<SignatureInfo> signature;
  bool unsignedAllowed = false;
  std::vector<std::string> ports;  // as the loader names them, each once
  bool loop = false;
  // The signal that stops the station, 0 while none has come.
  std::function<int()> stopSignal;
  // Between two probes of a port that waits for a unit.
  std::chrono::milliseconds probeInterval{1000};
  // Between the starts of any two probes but each port's first, at least.
  // A probe is a worker process and a whole discovery, 10 to 15 ms of CPU on
  // a port where nothing answers (more on a machine of many processes,
  // whose /proc it reads): with more than a few waiting ports each is probed
  // less often than probeInterval, 64 about once a minute.
  std::chrono::milliseconds probeSpacing{600};
  // The probes' share of one core at most, from what the last ones cost
  // where the runner tells it: the spacing grows with their CPU. Below 2 %,
  // which leaves room for the station's own.
  double probeShare = 0.015;
  // The spacing at most, however much the probes cost: a unit put on a port
  // is found within about this times the waiting ports, where a slow machine
  // or a sanitizer build would otherwise leave it for minutes.
  std::chrono::milliseconds probeSpacingMost{2000};
};

// Runs until every port has stopped; returns the exit status. `records`
// may be null: no records.
int RunStation(const StationOptions& options, RunnerFactory& runners, UnitRecords* records,
               StationView& view);

}  // namespace velkor::production
