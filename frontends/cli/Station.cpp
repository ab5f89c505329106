#include "Station.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "Commands.hpp"
#include "Console.hpp"
#include "ExitStatus.hpp"
#include "Records.hpp"
#include "Report.hpp"
#include "StationTable.hpp"

extern char** environ;

namespace velkor::cli {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Between two probes of a port that waits for a unit: gentle on the line
// and the controller, quick enough for an operator swapping units.
constexpr auto kProbeInterval = std::chrono::milliseconds(1000);
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
// A worker stopped on the way out after an error gets this long to send its
// abort request and remove its lock before it is killed.
constexpr auto kStopGrace = std::chrono::seconds(3);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int Get() const { return fd_; }
  void Reset(int fd = -1) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

void MakePipe(Fd& read, Fd& write) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  read.Reset(fds[0]);
  write.Reset(fds[1]);
}

std::string SelfExecutable() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error(std::string("/proc/self/exe: ") + std::strerror(errno));
  return std::string(path, static_cast<std::size_t>(n));
}

// The signals that stop the station, and so its workers.
sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signo : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, signo);
  return set;
}

void SetDisposition(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signo, &sa, nullptr);
}

// In the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void ExecWorker(char* const* argv, pid_t station, const sigset_t& mask, int out,
                             int err) {
  // A station that goes, killed or not, stops its workers as Ctrl-C would.
  // The signal comes when the thread that forked ends: the station forks
  // from its one thread, which lasts as long as the station.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (getppid() != station) _exit(kInterrupted + SIGTERM);
  // The station's handlers are not the worker's: a stop that came since the
  // fork is still pending, and ends the worker before it touches a port.
  SetDisposition(SIGINT, SIG_DFL);
  SetDisposition(SIGTERM, SIG_DFL);
  // A station that has gone leaves the pipes closed: a write then fails
  // instead of killing the worker before it has sent its abort request.
  SetDisposition(SIGPIPE, SIG_IGN);
  // A terminal that hangs up stops the station, which passes the stop on.
  SetDisposition(SIGHUP, SIG_IGN);
  sigprocmask(SIG_SETMASK, &mask, nullptr);
  const int null = open("/dev/null", O_RDWR);
  if (null < 0) _exit(kFailed);
  dup2(null, 0);
  dup2(out >= 0 ? out : null, 1);
  dup2(err >= 0 ? err : null, 2);
  execve(argv[0], argv, environ);
  _exit(kFailed);
}

// A velkor-loader process of one port: an update with its stdout and stderr
// on pipes, or a probe whose output is dropped. Stopped and reaped if it is
// still running when this goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool capture) {
    Fd outWrite, errWrite;
    if (capture) {
      MakePipe(out_, outWrite);
      MakePipe(err_, errWrite);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t station = getpid();
    // Blocked across the fork, so that a stop cannot reach the child while
    // it still runs the station's handler.
    const sigset_t stops = StopSignals();
    sigset_t mask;
    sigprocmask(SIG_BLOCK, &stops, &mask);
    pid_ = fork();
    if (pid_ == 0) ExecWorker(args.data(), station, mask, outWrite.Get(), errWrite.Get());
    const int forkError = errno;
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(forkError));
  }
  // Only on the way out after an error: the stop first, so that the worker
  // sends its abort request and removes its lock; killed if it lingers.
  ~Child() {
    if (pid_ <= 0) return;
    out_.Reset();
    err_.Reset();
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + kStopGrace;
    while (Clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      usleep(10000);
    }
    kill(pid_, SIGKILL);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  Fd& Out() { return out_; }
  Fd& Err() { return err_; }
  void Signal(int signo) const {
    if (pid_ > 0) kill(pid_, signo);
  }
  // Its exit status (128 + signal for a signal) once it has ended and both
  // pipes are drained.
  std::optional<int> Ended() {
    if (out_.Get() >= 0 || err_.Get() >= 0) return std::nullopt;
    int raw = 0;
    if (waitpid(pid_, &raw, WNOHANG) != pid_) return std::nullopt;
    pid_ = -1;
    if (WIFSIGNALED(raw)) return kInterrupted + WTERMSIG(raw);
    return WEXITSTATUS(raw);
  }

 private:
  pid_t pid_ = -1;
  Fd out_;
  Fd err_;
};

// Reads what is there into `buffer`; closes `fd` at the end of its data.
void Drain(Fd& fd, std::string& buffer) {
  char chunk[4096];
  const ssize_t n = read(fd.Get(), chunk, sizeof chunk);
  if (n > 0) {
    buffer.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    fd.Reset();
  }
}

// Takes the complete lines off the front of `buffer`; at the end of the
// data (`all`) a last line without its newline too.
std::vector<std::string> TakeLines(std::string& buffer, bool all) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(buffer.substr(start, nl - start));
  }
  buffer.erase(0, start);
  if (all && !buffer.empty()) lines.push_back(std::exchange(buffer, std::string()));
  return lines;
}

enum class Phase {
  Updating,         // the update worker runs
  AwaitingRemoval,  // --loop: the last unit still answers
  AwaitingUnit,     // --loop: no unit answers yet
  Stopped,
};

// The phase's name in the "station_state" objects.
const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::Updating:
      return "updating";
    case Phase::AwaitingRemoval:
      return "remove_unit";
    case Phase::AwaitingUnit:
      return "waiting_for_unit";
    case Phase::Stopped:
      break;
  }
  return "stopped";
}

struct Worker {
  StationRow row;
  Phase phase = Phase::Updating;
  std::unique_ptr<Child> child;
  bool probing = false;  // the child is a probe, not an update
  std::string out, err;
  std::optional<Json> result;
  int notRecorded = 0;       // units of this port whose record is missing or incomplete
  std::string unitStartUtc;  // a started row of this unit is from then on
  Clock::time_point unitStart;
  Clock::time_point nextProbe;
};

class Station {
 public:
  explicit Station(const StationOptions& options)
      : options_(options),
        exe_(SelfExecutable()),
        live_(!options.json && IsTerminal(stdout)),
        table_(stdout) {
    if (options.records)
      store_ = std::make_unique<RecordStore>(*options.records, RecordStore::Access::Write);
    for (const auto& port : options.ports) {
      auto& w = workers_.emplace_back();
      w.row.port = port;
    }
  }

  int Run() {
    // With --loop a port may have no unit yet: each waits for one first, so
    // an empty cable is not a failed unit.
    for (auto& w : workers_) {
      if (options_.loop) {
        AwaitUnit(w);
      } else {
        StartUpdate(w);
      }
    }
    while (Running()) {
      if (Interrupted() && !forwarded_) Forward();
      Poll();
      for (auto& w : workers_) Step(w);
      if (live_ && Clock::now() - lastDraw_ >= kRedrawInterval) Draw();
    }
    return Finish();
  }

 private:
  bool Running() const {
    for (const auto& w : workers_) {
      if (w.phase != Phase::Stopped) return true;
    }
    return false;
  }

  // Ctrl-C reaches the workers of a terminal's process group by itself; a
  // signal sent to the station alone is passed on, so that every running
  // transfer ends as Ctrl-C ends one update. Any stop but Ctrl-C reaches the
  // workers as SIGTERM, which every loader takes as one.
  void Forward() {
    forwarded_ = true;
    const int signo = InterruptSignal() == SIGINT ? SIGINT : SIGTERM;
    for (auto& w : workers_) {
      if (w.child) w.child->Signal(signo);
    }
  }

  std::vector<std::string> Command(const std::string& port, bool update) const {
    std::vector<std::string> argv{exe_};
    if (update) {
      // Quiet: the JSON carries the progress; stderr keeps the error texts.
      argv.insert(argv.end(), {"-q", "update", options_.fileName, "--port", port, "--json"});
      // The worker writes its unit's started row before the first program
      // byte, and completes it: a unit is flashed only once it is recorded.
      if (store_) argv.insert(argv.end(), {"--records", store_->Path().string()});
    } else {
      argv.insert(argv.end(), {"version", "--port", port});
    }
    if (options_.highSpeed) argv.push_back("--high-speed");
    return argv;
  }

  // Tells a script reading the JSON Lines where the port's worker is, so a
  // line can show the operator when to change units.
  void Enter(Worker& w, Phase phase) {
    w.phase = phase;
    Emit({{"type", "station_state"},
          {"schema_version", kJsonSchemaVersion},
          {"station_port", w.row.port},
          {"state", PhaseName(phase)},
          {"done", w.row.done},
          {"failed", w.row.failed}});
  }

  void StartUpdate(Worker& w) {
    Enter(w, Phase::Updating);
    w.probing = false;
    w.result.reset();
    w.unitStart = Clock::now();
    w.unitStartUtc = IsoUtc(std::chrono::system_clock::now());
    w.row.state = "connecting";
    w.row.mcu = 0;
    w.row.percent = -1;
    w.child = std::make_unique<Child>(Command(w.row.port, true), true);
  }

  void StartProbe(Worker& w) {
    w.probing = true;
    w.child = std::make_unique<Child>(Command(w.row.port, false), false);
  }

  void Poll() {
    std::vector<pollfd> fds;
    std::vector<std::pair<Fd*, std::string*>> sinks;
    for (auto& w : workers_) {
      if (!w.child) continue;
      for (auto [fd, buffer] : {std::pair{&w.child->Out(), &w.out}, {&w.child->Err(), &w.err}}) {
        if (fd->Get() < 0) continue;
        fds.push_back({fd->Get(), POLLIN, 0});
        sinks.emplace_back(fd, buffer);
      }
    }
    // A signal cuts the wait short (poll is never restarted).
    const int ready = poll(fds.data(), fds.size(), 100);
    if (ready <= 0) return;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Drain(*sinks[i].first, *sinks[i].second);
    }
  }

  void Step(Worker& w) {
    if (w.child && !w.probing) {
      const bool outEnded = w.child->Out().Get() < 0;
      for (const auto& line : TakeLines(w.out, outEnded)) OnLine(w, line);
      for (const auto& line : TakeLines(w.err, w.child->Err().Get() < 0)) OnText(w, line);
      w.row.seconds = Seconds(Clock::now() - w.unitStart);
    }
    if (w.child) {
      if (const auto status = w.child->Ended()) {
        w.child.reset();
        if (w.probing) {
          OnProbe(w, *status);
        } else {
          OnUnitEnded(w, *status);
        }
      }
      return;
    }
    if (Interrupted()) {
      Stop(w);
    } else if (w.phase != Phase::Stopped && Clock::now() >= w.nextProbe) {
      StartProbe(w);
    }
  }

  void OnLine(Worker& w, const std::string& line) {
    Json object = Json::parse(line, nullptr, false);
    if (!object.is_object()) {
      OnText(w, line);
      return;
    }
    object["station_port"] = w.row.port;
    const std::string type = object.value("type", "");
    if (type == "result") {
      w.result = object;
    } else if (type == "event") {
      const std::string event = object.value("event", "");
      if (event == "mcu_started" || event == "progress") {
        w.row.state = "programming";
        w.row.mcu = object.value("mcu", 0);
        w.row.mcuCount = object.value("mcu_count", 0);
        w.row.percent = object.value("percent", 0);
      }
    }
    Emit(object);
  }

  // A text of the update for the operator: the error boxes and the
  // interruption go to stderr, so they stay apart from the JSON Lines.
  void OnText(Worker& w, const std::string& text) {
    if (text.empty()) return;
    const std::string note = w.row.port + ": " + text;
    if (live_) {
      table_.Note(note);
    } else if (!errGone_) {
      errGone_ = std::fprintf(stderr, "%s\n", note.c_str()) < 0 || std::fflush(stderr) != 0;
    }
  }

  void Emit(const Json& object) {
    if (live_ || outGone_) return;
    const std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (std::fputs(line.c_str(), stdout) < 0 || std::fflush(stdout) != 0) OutputFailed();
  }

  // A reader that has gone (`| head`, a dropped connection) or an output
  // that fails stops the station as Ctrl-C does: nobody could be told when
  // to change units. The workers still end their units and write their
  // rows.
  void OutputFailed() {
    outGone_ = true;
    if (!Interrupted()) gInterruptSignal = SIGPIPE;
  }

  void OnUnitEnded(Worker& w, int status) {
    const bool synthesized = !w.result;
    if (synthesized) {
      // A worker that died without its result still leaves a unit behind.
      const auto took = Clock::now() - w.unitStart;
      Report report;
      report.command = "update";
      report.outcome = status > kInterrupted && Interrupted() ? "cancelled" : "error";
      report.exitStatus = status;
      report.message =
          "The update ended without a result (exit status " + std::to_string(status) + ").";
      report.port = w.row.port;
      report.started -= std::chrono::duration_cast<std::chrono::system_clock::duration>(took);
      report.durationS = Seconds(took);
      Json result = ToJson(report);
      result["station_port"] = w.row.port;
      Emit(result);
      w.result = std::move(result);
    }
    // Flashed is flashed, recorded or not.
    const bool ok = w.result->value("outcome", "") == "updated";
    ++(ok ? w.row.done : w.row.failed);
    ++(ok ? succeeded_ : failed_);
    const bool cancelled = w.result->value("outcome", "") == "cancelled";
    w.row.state = ok ? "updated" : cancelled ? "interrupted" : "failed";
    const auto message = w.result->find("message");
    w.row.result = message != w.result->end() && message->is_string()
                       ? message->get<std::string>()
                       : w.result->value("outcome", "");
    w.row.seconds = Seconds(Clock::now() - w.unitStart);
    if (!Recorded(w, synthesized)) {
      // The port's next unit is not started: its record could not be
      // written either, and a line must know which unit got what.
      ++w.notRecorded;
      ++notRecorded_;
      w.row.state += ", not recorded";
      Enter(w, Phase::Stopped);
      return;
    }
    if (options_.loop && !Interrupted()) {
      Enter(w, Phase::AwaitingRemoval);
      w.row.state = ok ? "updated, remove unit" : "failed, remove unit";
      w.nextProbe = Clock::now() + kProbeInterval;
    } else {
      Enter(w, Phase::Stopped);
    }
  }

  // Whether the unit's row is in the file. The worker writes it and says so
  // in its result; for a worker that ended without one the station adds the
  // row, unless the worker had written its started row (a transfer cut
  // short, which `records` shows as interrupted).
  bool Recorded(Worker& w, bool synthesized) {
    if (!store_) return true;
    if (!synthesized) {
      const auto recorded = w.result->find("recorded");
      return recorded != w.result->end() && recorded->is_boolean() && recorded->get<bool>();
    }
    try {
      if (store_->HasStartedRow(HostName(), w.row.port, w.unitStartUtc)) return true;
      store_->Add(RecordFromResult(*w.result, w.row.port, options_.fileName));
      return true;
    } catch (const RecordsError& e) {
      OnText(w, std::string("velkor-loader: records: not recorded: ") + e.what());
      return false;
    }
  }

  // A probe's answer: 0 or 1, a controller answered; anything else, none.
  void OnProbe(Worker& w, int status) {
    w.probing = false;
    if (Interrupted()) {
      Stop(w);
      return;
    }
    const bool present = status == kOk || status == kFailed;
    if (w.phase == Phase::AwaitingRemoval && !present) {
      AwaitUnit(w);
    } else if (w.phase == Phase::AwaitingUnit && present) {
      StartUpdate(w);
      return;
    }
    w.nextProbe = Clock::now() + kProbeInterval;
  }

  void AwaitUnit(Worker& w) {
    Enter(w, Phase::AwaitingUnit);
    w.row.state = "waiting for a unit";
    w.nextProbe = Clock::now();
  }

  // A waiting worker ends; one that ended a unit keeps that unit's state.
  void Stop(Worker& w) {
    if (w.phase == Phase::Stopped) return;
    w.row.state = "stopped";
    Enter(w, Phase::Stopped);
  }

  void Draw() {
    lastDraw_ = Clock::now();
    const int width = TerminalColumns(stdout);
    std::vector<StationRow> rows;
    for (const auto& w : workers_) rows.push_back(w.row);
    if (!table_.Draw(rows, width)) OutputFailed();
  }

  int Finish() {
    const bool interrupted = Interrupted();
    const bool allGood = failed_ == 0 && notRecorded_ == 0 && succeeded_ > 0;
    const int status = interrupted ? kInterrupted + InterruptSignal() : allGood ? kOk : kFailed;
    if (live_) {
      Draw();
      std::string last =
          std::to_string(succeeded_) + " updated, " + std::to_string(failed_) + " failed";
      if (notRecorded_ > 0) last += ", " + std::to_string(notRecorded_) + " not recorded";
      if (interrupted) last += ", interrupted";
      if (!outGone_) std::printf("%s\n", last.c_str());
      return status;
    }
    Json ports = Json::array();
    for (const auto& w : workers_) {
      ports.push_back({{"station_port", w.row.port},
                       {"done", w.row.done},
                       {"failed", w.row.failed},
                       {"not_recorded", w.notRecorded}});
    }
    Emit({{"type", "station_summary"},
          {"schema_version", kJsonSchemaVersion},
          {"units", succeeded_ + failed_},
          {"succeeded", succeeded_},
          {"failed", failed_},
          {"not_recorded", notRecorded_},
          {"interrupted", interrupted},
          {"exit_status", status},
          {"records", store_ ? Json(store_->Path().string()) : Json(nullptr)},
          {"ports", ports}});
    return status;
  }

  const StationOptions& options_;
  std::string exe_;
  bool live_;  // the table on a terminal, else JSON Lines
  StationTable table_;
  std::unique_ptr<RecordStore> store_;
  std::vector<Worker> workers_;
  bool forwarded_ = false;
  bool outGone_ = false;  // stdout failed: nothing more is written to it
  bool errGone_ = false;
  int succeeded_ = 0;
  int failed_ = 0;
  int notRecorded_ = 0;
  Clock::time_point lastDraw_;
};

}  // namespace

int RunStation(const StationOptions& options) {
  // A hung-up terminal stops the station as Ctrl-C does; a reader that has
  // gone is a failed write, not the end of the station before its workers.
  SetDisposition(SIGHUP, OnInterrupt);
  SetDisposition(SIGPIPE, SIG_IGN);
  try {
    return Station(options).Run();
  } catch (const RecordsError& e) {
    return Refuse("station", "not_recorded", kUsage, std::string("records: ") + e.what(),
                  options.json);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-loader: station: %s\n", e.what());
    return kFailed;
  }
}

}  // namespace velkor::cli
