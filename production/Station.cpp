#include "Station.hpp"

#include <algorithm>
#include <csignal>
#include <memory>

#include "ExitStatus.hpp"
#include "FirmwareFacts.hpp"

namespace velkor::production {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWaitSlice = std::chrono::milliseconds(100);
// A view that cannot write any more stops the station as a broken pipe
// would: SIGPIPE's number, which Windows has no name for.
constexpr int kOutputGoneSignal = 13;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Port {
  PortStatus status;
  std::unique_ptr<UnitRunner> runner;
  bool running = false;
  bool probing = false;  // the run is a probe, not an update
  bool lastOk = false;
  bool probed = false;  // its first probe has started
  std::chrono::system_clock::time_point unitStartUtc;
  Clock::time_point unitStart;
  Clock::time_point nextProbe;
};

class Station : UnitEvents {
 public:
  Station(const StationOptions& options, RunnerFactory& runners, UnitRecords* records,
          StationView& view)
      : options_(options), runners_(runners), records_(records), view_(view) {
    for (const auto& name : options.ports) {
      auto& p = ports_.emplace_back();
      p.status.port = name;
      p.runner = runners.Make(name);
    }
  }

  int Run() {
    startUtc_ = std::chrono::system_clock::now();
    start_ = Clock::now();
    // Read once, for the station's result and a result made for a worker
    // that left none: the file as the run began with it.
    std::string reason;
    const auto facts = ReadFirmwareFacts(options_.fileName, reason);
    file_ = facts ? facts->Info() : FileInfo{options_.fileName, 0, {}};
    file_.signature = options_.signature;
    file_.unsignedAllowed = options_.unsignedAllowed;
    // With loop a port may have no unit yet: each waits for one first, so
    // an empty cable is not a failed unit.
    for (auto& p : ports_) {
      if (options_.loop) {
        AwaitUnit(p);
      } else {
        StartUpdate(p);
      }
    }
    while (Running()) {
      if (Stopping() && !forwarded_) Forward();
      runners_.Wait(kWaitSlice);
      for (auto& p : ports_) Step(p);
      StartDueProbe();
      view_.OnTick(Statuses());
      CheckView();
    }
    return Finish();
  }

 private:
  int StopSignal() const {
    const int signo = options_.stopSignal ? options_.stopSignal() : 0;
    return signo != 0 ? signo : outputStop_;
  }
  bool Stopping() const { return StopSignal() != 0; }

  bool Running() const {
    for (const auto& p : ports_) {
      if (p.status.phase != StationPhase::Stopped) return true;
    }
    return false;
  }

  // A stop that reached the station alone is passed on, so that every
  // running transfer ends as Ctrl-C ends one update.
  void Forward() {
    forwarded_ = true;
    const StopKind kind = StopSignal() == SIGINT ? StopKind::Interrupt : StopKind::Terminate;
    for (auto& p : ports_) {
      if (p.running) p.runner->Stop(kind);
    }
  }

  // A view that cannot write any more stops the station; the workers still
  // end their units and write their rows.
  void CheckView() {
    if (view_.Failed() && outputStop_ == 0) outputStop_ = kOutputGoneSignal;
  }

  void Enter(Port& p, StationPhase phase) {
    p.status.phase = phase;
    view_.OnPhase(p.status);
    CheckView();
  }

  void StartUpdate(Port& p) {
    Enter(p, StationPhase::Updating);
    p.unitStart = Clock::now();
    p.unitStartUtc = std::chrono::system_clock::now();
    p.status.state = UnitState::Connecting;
    p.status.lastNotRecorded = false;
    p.status.mcu = 0;
    p.status.percent = -1;
    p.probing = false;
    p.runner->StartUpdate();
    p.running = true;
  }

  void StartProbe(Port& p) {
    p.probed = true;
    p.probing = true;
    p.runner->StartProbe();
    p.running = true;
  }

  void Step(Port& p) {
    if (p.running) {
      current_ = &p;
      auto end = p.runner->Collect(*this);
      current_ = nullptr;
      if (!p.probing) p.status.seconds = Seconds(Clock::now() - p.unitStart);
      if (end) {
        p.running = false;
        if (p.probing) {
          if (end->cpuS) {
            probeCostS_ = probeCostS_ == 0 ? *end->cpuS : 0.8 * probeCostS_ + 0.2 * *end->cpuS;
          }
          OnProbe(p, end->exitStatus);
        } else {
          OnUnitEnded(p, *end);
        }
      }
      return;
    }
    if (Stopping()) Stop(p);
  }

  // Every port's first probe at once, so that the units there at the start
  // go at once; after that one probe in probeSpacing or as long as keeps the
  // probes' CPU within probeShare (up to probeSpacingMost), for the port that
  // has waited longest.
  void StartDueProbe() {
    if (Stopping()) return;
    const auto now = Clock::now();
    Port* due = nullptr;
    for (auto& p : ports_) {
      if (p.running || p.status.phase == StationPhase::Stopped || now < p.nextProbe) continue;
      if (!p.probed) {
        StartProbe(p);
        continue;
      }
      if (due == nullptr || p.nextProbe < due->nextProbe) due = &p;
    }
    if (due != nullptr && now >= nextProbeSlot_) {
      StartProbe(*due);
      const auto forCost = std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(probeCostS_ / options_.probeShare));
      nextProbeSlot_ = now + std::max<Clock::duration>(
                                 options_.probeSpacing,
                                 std::min<Clock::duration>(forCost, options_.probeSpacingMost));
    }
  }

  // UnitEvents, for the port being collected.
  void OnProgress(int mcu, int mcuCount, int percent) override {
    if (current_ == nullptr || current_->probing) return;
    current_->status.state = UnitState::Programming;
    current_->status.mcu = mcu;
    current_->status.mcuCount = mcuCount;
    current_->status.percent = percent;
  }
  void OnLine(const std::string& line) override {
    if (current_ == nullptr || current_->probing) return;
    view_.OnWorkerLine(current_->status, line);
  }
  void OnText(const std::string& text) override {
    if (current_ == nullptr || current_->probing || text.empty()) return;
    view_.OnText(current_->status, text);
  }

  void OnUnitEnded(Port& p, UnitEnd& end) {
    const bool made = !end.result;
    if (made) {
      // A worker that died without its result still leaves a unit behind.
      const auto took = Clock::now() - p.unitStart;
      Result result;
      result.command = "update";
      result.outcome =
          end.exitStatus > kInterrupted && Stopping() ? Outcome::Cancelled : Outcome::Error;
      result.exitStatus = end.exitStatus;
      result.message =
          "The update ended without a result (exit status " + std::to_string(end.exitStatus) + ").";
      result.port = p.status.port;
      result.file = file_;
      result.started = p.unitStartUtc;
      result.durationS = Seconds(took);
      view_.OnMadeResult(p.status, result);
      end.result = std::move(result);
    }
    const Result& result = *end.result;
    // Flashed is flashed, recorded or not.
    const bool ok = result.Is(Outcome::Updated);
    p.lastOk = ok;
    ++(ok ? p.status.succeeded : p.status.failed);
    ++(ok ? succeeded_ : failed_);
    p.status.state = ok                              ? UnitState::Updated
                     : result.Is(Outcome::Cancelled) ? UnitState::Interrupted
                                                     : UnitState::Failed;
    p.status.result = result.message.value_or(std::string(OutcomeName(result.outcome)));
    p.status.seconds = Seconds(Clock::now() - p.unitStart);
    if (!Recorded(p, result, made)) {
      // The port's next unit is not started: its record could not be
      // written either, and a line must know which unit got what.
      ++p.status.notRecorded;
      ++notRecorded_;
      p.status.lastNotRecorded = true;
      Enter(p, StationPhase::Stopped);
      return;
    }
    if (options_.loop && !Stopping()) {
      p.nextProbe = Clock::now() + options_.probeInterval;
      Enter(p, StationPhase::AwaitingRemoval);
    } else {
      Enter(p, StationPhase::Stopped);
    }
  }

  // Whether the unit's row is in the file. The worker writes it and says so
  // in its result; for a worker that ended without one the station writes
  // the row, completing the started row the worker left (a transfer cut
  // short) with the reason.
  bool Recorded(Port& p, const Result& result, bool made) {
    if (records_ == nullptr) return true;
    if (!made) return result.recorded.value_or(false);
    try {
      if (!records_->FinishStarted(p.unitStartUtc, result)) records_->Add(result);
      return true;
    } catch (const RecordsError& e) {
      view_.OnText(p.status, std::string("velkor-loader: records: not recorded: ") + e.what());
      return false;
    }
  }

  // A probe's answer: 0 or 1, a controller answered; anything else, none.
  void OnProbe(Port& p, int status) {
    p.probing = false;
    if (Stopping()) {
      Stop(p);
      return;
    }
    const bool present = status == kOk || status == kFailed;
    if (p.status.phase == StationPhase::AwaitingRemoval && !present) {
      AwaitUnit(p);
    } else if (p.status.phase == StationPhase::AwaitingUnit && present) {
      StartUpdate(p);
      return;
    }
    p.nextProbe = Clock::now() + options_.probeInterval;
  }

  void AwaitUnit(Port& p) {
    p.status.state = UnitState::Waiting;
    p.nextProbe = Clock::now();
    Enter(p, StationPhase::AwaitingUnit);
  }

  // A waiting port ends; one that ended a unit keeps that unit's state.
  void Stop(Port& p) {
    if (p.status.phase == StationPhase::Stopped) return;
    p.status.state = UnitState::Stopped;
    Enter(p, StationPhase::Stopped);
  }

  std::vector<PortStatus> Statuses() const {
    std::vector<PortStatus> statuses;
    for (const auto& p : ports_) statuses.push_back(p.status);
    return statuses;
  }

  int Finish() {
    StationSummary summary;
    summary.started = startUtc_;
    summary.durationS = Seconds(Clock::now() - start_);
    summary.file = file_;
    summary.interrupted = Stopping();
    const bool allGood = failed_ == 0 && notRecorded_ == 0 && succeeded_ > 0;
    summary.exitStatus = summary.interrupted ? kInterrupted + StopSignal()
                         : allGood           ? kOk
                                             : kFailed;
    summary.succeeded = succeeded_;
    summary.failed = failed_;
    summary.notRecorded = notRecorded_;
    if (records_ != nullptr) summary.records = records_->Where();
    summary.ports = Statuses();
    view_.OnEnd(summary);
    return summary.exitStatus;
  }

  const StationOptions& options_;
  RunnerFactory& runners_;
  UnitRecords* records_;
  StationView& view_;
  std::vector<Port> ports_;
  std::chrono::system_clock::time_point startUtc_;
  Clock::time_point start_;
  FileInfo file_;
  Port* current_ = nullptr;
  Clock::time_point nextProbeSlot_;
  double probeCostS_ = 0;  // a probe's CPU, averaged over the last few
  bool forwarded_ = false;
  int outputStop_ = 0;
  int succeeded_ = 0;
  int failed_ = 0;
  int notRecorded_ = 0;
};

}  // namespace

int RunStation(const StationOptions& options, RunnerFactory& runners, UnitRecords* records,
               StationView& view) {
  return Station(options, runners, records, view).Run();
}

}  // namespace velkor::production
