// How the station runs one unit's update and the probes between units: one
// runner per port, each a worker of its own (a process, on every platform
// that has them). The station engine knows only this interface.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "Result.hpp"

namespace velkor::production {

// What a runner reports of the update it runs, as it comes.
class UnitEvents {
 public:
  virtual ~UnitEvents() = default;
  // An MCU started, or its progress moved on.
  virtual void OnProgress(int mcu, int mcuCount, int percent) = 0;
  // One JSON Lines object of the worker, as it sent it, for a view that
  // passes the worker's own lines on. The result's line comes too.
  virtual void OnLine(const std::string& line) = 0;
  // A text for the operator (an error box, the interruption).
  virtual void OnText(const std::string& text) = 0;
};

// How a run ended: the worker's exit status (128 + the signal for one
// ended by a signal) and, for an update that got that far, its result.
struct UnitEnd {
  int exitStatus = 0;
  std::optional<Result> result;
  // The worker's CPU time, user and system, where the platform tells it.
  std::optional<double> cpuS;
};

enum class StopKind {
  Interrupt,  // as Ctrl-C: every loader takes it as one
  Terminate,  // any other stop
};

class UnitRunner {
 public:
  virtual ~UnitRunner() = default;
  // Starts the update of the unit on the port. Throws std::exception when
  // no worker can be started.
  virtual void StartUpdate() = 0;
  // Starts a probe: does a controller answer on the port now?
  virtual void StartProbe() = 0;
  // Passes on what the worker sent since the last call; its end once it
  // has ended and everything it sent has been passed on. A probe's end
  // has no result: its exit status 0 or 1 says that a controller answered.
  virtual std::optional<UnitEnd> Collect(UnitEvents& events) = 0;
  // Passes a stop on to a running worker, which then ends its unit.
  virtual void Stop(StopKind kind) = 0;
};

// Makes the runners and waits for all of them at once.
class RunnerFactory {
 public:
  virtual ~RunnerFactory() = default;
  virtual std::unique_ptr<UnitRunner> Make(const std::string& port) = 0;
  // Until some runner has something to collect, `timeout` passes, or a
  // signal comes.
  virtual void Wait(std::chrono::milliseconds timeout) = 0;
};

}  // namespace velkor::production
