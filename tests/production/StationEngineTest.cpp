// The station engine with scripted runners: what it counts, records, shows
// and passes on for every way a unit's run can end.
#include <gtest/gtest.h>

#include <csignal>
#include <deque>
#include <functional>
#include <map>
#include <stdexcept>

#include "ExitStatus.hpp"
#include "Station.hpp"

namespace velkor::production {
namespace {

// The POSIX signal numbers, which the exit statuses carry on every platform.
constexpr int kSigKill = 9;
constexpr int kSigPipe = 13;

// One scripted run of a port's worker.
struct Run {
  bool update = true;  // else a probe
  std::vector<std::string> texts;
  bool progress = false;          // reports MCU 1 of 2 at 50 %
  UnitEnd end;                    // probe: exit status 0 or 1, a controller answered
  std::function<void()> onStart;  // runs when the run starts
};

Result UnitResult(Outcome outcome, std::optional<bool> recorded = true) {
  Result r;
  r.command = "update";
  r.outcome = outcome;
  r.exitStatus = StatusFor(outcome);
  if (!Describe(outcome).text.empty()) r.message = std::string(Describe(outcome).text);
  r.port = "COM1";
  r.recorded = recorded;
  return r;
}

Run Update(Outcome outcome, std::optional<bool> recorded = true) {
  Run run;
  run.end = {StatusFor(outcome), UnitResult(outcome, recorded), std::nullopt};
  return run;
}

Run Died(int exitStatus) {
  Run run;
  run.end = {exitStatus, std::nullopt, std::nullopt};
  return run;
}

// `cpuS`: what the probe's worker cost, as the runner tells it.
Run Probe(bool present, std::optional<double> cpuS = std::nullopt) {
  Run run;
  run.update = false;
  run.end = {present ? kOk : kNoController, std::nullopt, cpuS};
  return run;
}

class FakeRunner : public UnitRunner {
 public:
  FakeRunner(std::string port, std::deque<Run>& script, std::vector<StopKind>& stops)
      : port_(std::move(port)), script_(script), stops_(stops) {}

  void StartUpdate() override { Start(true); }
  void StartProbe() override { Start(false); }
  std::optional<UnitEnd> Collect(UnitEvents& events) override {
    if (!running_) return std::nullopt;
    running_ = false;
    if (run_.progress) {
      events.OnProgress(1, 2, 50);
      events.OnLine(R"({"type":"event","event":"progress"})");
    }
    for (const auto& text : run_.texts) events.OnText(text);
    return run_.end;
  }
  void Stop(StopKind kind) override { stops_.push_back(kind); }

 private:
  void Start(bool update) {
    if (script_.empty()) throw std::runtime_error(port_ + ": nothing scripted");
    run_ = script_.front();
    script_.pop_front();
    if (run_.update != update) throw std::runtime_error(port_ + ": another kind of run");
    running_ = true;
    if (run_.onStart) run_.onStart();
  }

  std::string port_;
  std::deque<Run>& script_;
  std::vector<StopKind>& stops_;
  Run run_;
  bool running_ = false;
};

class FakeRunners : public RunnerFactory {
 public:
  std::unique_ptr<UnitRunner> Make(const std::string& port) override {
    return std::make_unique<FakeRunner>(port, scripts[port], stops);
  }
  void Wait(std::chrono::milliseconds) override {}

  std::map<std::string, std::deque<Run>> scripts;
  std::vector<StopKind> stops;
};

class FakeRecords : public UnitRecords {
 public:
  bool FinishStarted(std::chrono::system_clock::time_point, const Result& result) override {
    if (fail) throw RecordsError("records.db: disk I/O error", false);
    if (!startedRow) return false;
    finished.push_back(result);
    return true;
  }
  void Add(const Result& result) override {
    if (fail) throw RecordsError("records.db: disk I/O error", false);
    added.push_back(result);
  }
  std::string Where() const override { return "records.db"; }

  bool fail = false;
  bool startedRow = false;
  std::vector<Result> added;
  std::vector<Result> finished;
};

class FakeView : public StationView {
 public:
  void OnPhase(const PortStatus& p) override { phases[p.port].push_back(p.phase); }
  void OnWorkerLine(const PortStatus& p, const std::string&) override { ++lines[p.port]; }
  void OnText(const PortStatus& p, const std::string& text) override {
    texts[p.port].push_back(text);
  }
  void OnMadeResult(const PortStatus&, const Result& result) override { made.push_back(result); }
  void OnTick(const std::vector<PortStatus>&) override {}
  void OnEnd(const StationSummary& s) override { summary = s; }
  bool Failed() const override { return failed; }

  std::map<std::string, std::vector<StationPhase>> phases;
  std::map<std::string, int> lines;
  std::map<std::string, std::vector<std::string>> texts;
  std::vector<Result> made;
  std::optional<StationSummary> summary;
  bool failed = false;
};

class StationEngine : public ::testing::Test {
 protected:
  int Run(std::vector<std::string> ports, bool loop = false, bool withRecords = true) {
    StationOptions options;
    options.fileName = "/fw/a.vkr";
    options.ports = std::move(ports);
    options.loop = loop;
    options.stopSignal = [this] {
      return stopBy_ && std::chrono::steady_clock::now() > *stopBy_ ? SIGINT : stop_;
    };
    options.probeInterval = std::chrono::milliseconds(0);
    options.probeSpacing = probeSpacing_;
    options.probeSpacingMost = probeSpacingMost_;
    return RunStation(options, runners_, withRecords ? &records_ : nullptr, view_);
  }
  const PortStatus& Port(std::size_t i) const { return view_.summary.value().ports.at(i); }

  FakeRunners runners_;
  FakeRecords records_;
  FakeView view_;
  int stop_ = 0;
  std::chrono::milliseconds probeSpacing_{0};
  std::chrono::milliseconds probeSpacingMost_{2000};
  // A stop at this time, where a run might otherwise wait much longer.
  std::optional<std::chrono::steady_clock::time_point> stopBy_;
};

TEST_F(StationEngine, UnitsOnEveryPortAreCountedAndTheStationEnds) {
  runners_.scripts["COM1"] = {Update(Outcome::Updated)};
  runners_.scripts["COM2"] = {Update(Outcome::TransferFailedChecksum)};
  runners_.scripts["COM2"].front().progress = true;
  runners_.scripts["COM2"].front().texts = {"Update failed."};
  EXPECT_EQ(Run({"COM1", "COM2"}), kFailed);
  const StationSummary& s = *view_.summary;
  EXPECT_EQ(s.succeeded, 1);
  EXPECT_EQ(s.failed, 1);
  EXPECT_EQ(s.notRecorded, 0);
  EXPECT_FALSE(s.interrupted);
  EXPECT_EQ(s.records, "records.db");
  EXPECT_EQ(Port(0).state, UnitState::Updated);
  EXPECT_EQ(Port(0).succeeded, 1);
  EXPECT_EQ(Port(1).state, UnitState::Failed);
  EXPECT_EQ(Port(1).failed, 1);
  EXPECT_EQ(Port(1).result, Describe(Outcome::TransferFailedChecksum).text);
  EXPECT_EQ(Port(1).mcu, 1);
  EXPECT_EQ(Port(1).percent, 50);
  EXPECT_EQ(view_.lines["COM2"], 1);
  EXPECT_EQ(view_.texts["COM2"], std::vector<std::string>{"Update failed."});
  for (const char* port : {"COM1", "COM2"}) {
    EXPECT_EQ(view_.phases[port],
              (std::vector<StationPhase>{StationPhase::Updating, StationPhase::Stopped}));
  }
  // The workers wrote their own rows.
  EXPECT_TRUE(records_.added.empty());
  EXPECT_TRUE(view_.made.empty());
}

TEST_F(StationEngine, AllUnitsUpdatedIsSuccessAndNoUnitIsNot) {
  runners_.scripts["COM1"] = {Update(Outcome::Updated)};
  EXPECT_EQ(Run({"COM1"}), kOk);
  // Nothing flashed, nothing failed: a loop stopped before any unit came.
  FakeView idle;
  view_ = idle;
  runners_.scripts["COM1"] = {Probe(false)};
  runners_.scripts["COM1"].front().onStart = [this] { stop_ = SIGTERM; };
  EXPECT_EQ(Run({"COM1"}, true), kInterrupted + SIGTERM);
  EXPECT_EQ(Port(0).state, UnitState::Stopped);
}

// A worker that dies without its result still leaves a failed unit with a
// record saying so: the started row it left is completed, or a row added.
TEST_F(StationEngine, WorkerThatDiesWithoutAResultIsRecordedAsFailed) {
  for (const bool startedRow : {false, true}) {
    SCOPED_TRACE(startedRow ? "started row" : "no started row");
    records_ = FakeRecords();
    records_.startedRow = startedRow;
    view_ = FakeView();
    runners_.scripts["COM1"] = {Died(kInterrupted + kSigKill)};
    EXPECT_EQ(Run({"COM1"}), kFailed);
    const auto& written = startedRow ? records_.finished : records_.added;
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ((startedRow ? records_.added : records_.finished).size(), 0u);
    const Result& r = written[0];
    EXPECT_TRUE(r.Is(Outcome::Error));
    EXPECT_EQ(r.exitStatus, 137);
    EXPECT_EQ(r.message, "The update ended without a result (exit status 137).");
    EXPECT_EQ(r.port, "COM1");
    ASSERT_TRUE(r.file);
    EXPECT_EQ(r.file->path, "/fw/a.vkr");
    ASSERT_EQ(view_.made.size(), 1u);
    EXPECT_EQ(Port(0).state, UnitState::Failed);
    EXPECT_EQ(Port(0).failed, 1);
    EXPECT_EQ(Port(0).result, "The update ended without a result (exit status 137).");
  }
}

// A unit whose record cannot be written stops its port, even in a loop: the
// line must know which unit got what. The other ports go on.
TEST_F(StationEngine, UnitWhoseRecordCannotBeWrittenStopsItsPort) {
  struct Case {
    const char* name;
    ::velkor::production::Run run;
    bool recordsFail;
    bool flashed;
  };
  const Case cases[] = {
      {"worker's record failed", Update(Outcome::Updated, false), false, true},
      {"worker's result says nothing", Update(Outcome::Updated, std::nullopt), false, true},
      {"station's record failed", Died(kFailed), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    records_ = FakeRecords();
    records_.fail = c.recordsFail;
    view_ = FakeView();
    runners_.scripts["COM1"] = {Probe(true), c.run};
    runners_.scripts["COM2"] = {Probe(true), Update(Outcome::Updated), Probe(false), Probe(true),
                                Update(Outcome::Updated)};
    // COM2's second unit ends the loop.
    runners_.scripts["COM2"].back().onStart = [this] { stop_ = SIGINT; };
    stop_ = 0;
    EXPECT_EQ(Run({"COM1", "COM2"}, true), kInterrupted + SIGINT);
    EXPECT_TRUE(runners_.scripts["COM1"].empty());
    EXPECT_EQ(Port(0).phase, StationPhase::Stopped);
    EXPECT_TRUE(Port(0).lastNotRecorded);
    EXPECT_EQ(Port(0).notRecorded, 1);
    EXPECT_EQ(Port(0).succeeded, c.flashed ? 1 : 0);
    EXPECT_EQ(view_.summary->notRecorded, 1);
    EXPECT_EQ(Port(1).succeeded, 2);
    EXPECT_FALSE(Port(1).lastNotRecorded);
    if (c.recordsFail) {
      ASSERT_EQ(view_.texts["COM1"].size(), 1u);
      EXPECT_EQ(view_.texts["COM1"][0],
                "velkor-loader: records: not recorded: records.db: disk I/O error");
    }
  }
  // Without a records file nothing is missing.
  view_ = FakeView();
  stop_ = 0;
  runners_.scripts["COM1"] = {Update(Outcome::Updated, std::nullopt)};
  EXPECT_EQ(Run({"COM1"}, false, false), kOk);
  EXPECT_EQ(view_.summary->records, std::nullopt);
  EXPECT_FALSE(Port(0).lastNotRecorded);
}

// The loop: a unit, its removal, the next unit; a probe that still finds
// the last unit keeps the port waiting for its removal.
TEST_F(StationEngine, LoopWaitsForRemovalAndTheNextUnit) {
  auto& s = runners_.scripts["COM1"];
  s = {Probe(true),
       Update(Outcome::Updated),
       Probe(true),
       Probe(false),
       Probe(false),
       Probe(true),
       Update(Outcome::TransferFailedChecksum),
       Probe(false)};
  s.back().onStart = [this] { stop_ = SIGINT; };
  EXPECT_EQ(Run({"COM1"}, true), kInterrupted + SIGINT);
  EXPECT_TRUE(s.empty());
  using P = StationPhase;
  EXPECT_EQ(view_.phases["COM1"],
            (std::vector<P>{P::AwaitingUnit, P::Updating, P::AwaitingRemoval, P::AwaitingUnit,
                            P::Updating, P::AwaitingRemoval, P::Stopped}));
  EXPECT_EQ(Port(0).succeeded, 1);
  EXPECT_EQ(Port(0).failed, 1);
  EXPECT_EQ(Port(0).state, UnitState::Stopped);
  EXPECT_TRUE(view_.summary->interrupted);
}

// Many waiting ports: every port's first probe goes at once, then one probe
// in each spacing, always for the port that has waited longest, so that no
// port is left out however many there are. The spacing is the station's
// least, or longer as the probes cost more CPU: 1 ms of CPU a probe within
// 2 % of a core is one probe in 50 ms. However costly, never past the most
// (1 s of CPU would be a probe a minute).
TEST_F(StationEngine, ProbesOfWaitingPortsAreSpacedAndTakeTurns) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  struct Case {
    milliseconds spacing;
    std::optional<double> probeCpuS;
    milliseconds most;
    milliseconds expected;
  };
  for (const Case c : {Case{milliseconds(20), std::nullopt, milliseconds(1000), milliseconds(20)},
                       Case{milliseconds(0), 0.001, milliseconds(1000), milliseconds(50)},
                       Case{milliseconds(0), 1.0, milliseconds(40), milliseconds(40)}}) {
    runners_ = {};
    stop_ = 0;
    probeSpacing_ = c.spacing;
    probeSpacingMost_ = c.most;
    stopBy_ = Clock::now() + std::chrono::seconds(5);
    const std::vector<std::string> ports{"COM1", "COM2", "COM3", "COM4"};
    std::vector<std::pair<std::string, Clock::time_point>> starts;
    constexpr std::size_t kProbes = 12;
    for (const auto& port : ports) {
      auto& script = runners_.scripts[port];
      for (std::size_t i = 0; i < kProbes; ++i) {
        script.push_back(Probe(false, c.probeCpuS));
        script.back().onStart = [this, port, &starts] {
          starts.emplace_back(port, Clock::now());
          if (starts.size() == kProbes) stop_ = SIGINT;
        };
      }
    }
    EXPECT_EQ(Run(ports, true), kInterrupted + SIGINT);
    ASSERT_EQ(starts.size(), kProbes);
    for (std::size_t i = 0; i < kProbes; ++i) {
      // First COM1 to COM4 together, then in turn.
      EXPECT_EQ(starts[i].first, ports[i % ports.size()]) << "probe " << i;
      // Seen a little after each start; a probe's own time is never less.
      if (i > ports.size()) {
        EXPECT_GE(starts[i].second - starts[i - 1].second, c.expected - milliseconds(1))
            << "probe " << i << " of the case of " << c.expected.count() << " ms";
      }
    }
  }
}

// A stop reaches every running worker once, as Ctrl-C or as another stop;
// a unit it cuts short is interrupted, not failed. The same for a view that
// cannot write any more (a reader that has gone).
TEST_F(StationEngine, StopIsPassedOnToTheRunningWorkers) {
  struct Case {
    int signo;  // 0: the view fails
    StopKind kind;
    int status;
  };
  for (const Case& c :
       {Case{SIGINT, StopKind::Interrupt, 130}, Case{SIGTERM, StopKind::Terminate, 143},
        Case{0, StopKind::Terminate, kInterrupted + kSigPipe}}) {
    SCOPED_TRACE(c.signo);
    runners_.stops.clear();
    records_ = FakeRecords();
    view_ = FakeView();
    stop_ = 0;
    // COM1's worker is still running when the stop comes, and ends
    // without a result; COM2's ends with the interruption.
    auto slow = Died(c.status);
    slow.onStart = [this, signo = c.signo] {
      if (signo != 0) {
        stop_ = signo;
      } else {
        view_.failed = true;
      }
    };
    runners_.scripts["COM1"] = {slow};
    runners_.scripts["COM2"] = {Update(Outcome::Cancelled)};
    EXPECT_EQ(Run({"COM1", "COM2"}), c.status);
    EXPECT_EQ(runners_.stops, (std::vector<StopKind>{c.kind, c.kind}));
    EXPECT_TRUE(view_.summary->interrupted);
    EXPECT_EQ(Port(1).state, UnitState::Interrupted);
    ASSERT_EQ(records_.added.size(), 1u);
    EXPECT_TRUE(records_.added[0].Is(Outcome::Cancelled)) << OutcomeName(records_.added[0].outcome);
  }
}

TEST_F(StationEngine, WorkerThatCannotStartEndsTheStation) {
  runners_.scripts["COM1"] = {};
  EXPECT_THROW(Run({"COM1"}), std::runtime_error);
}

}  // namespace
}  // namespace velkor::production
