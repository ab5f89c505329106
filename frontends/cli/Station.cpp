#include "Station.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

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

// A velkor-loader process of one port: an update with its stdout and stderr
// on pipes, or a probe whose output is dropped. Killed and reaped if it is
// still running when this goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, bool capture) {
    Fd outWrite, errWrite;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (capture) {
      MakePipe(out_, outWrite);
      MakePipe(err_, errWrite);
      posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), 1);
      posix_spawn_file_actions_adddup2(&actions, errWrite.Get(), 2);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error(argv[0] + ": " + std::strerror(rc));
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
      }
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
  // transfer ends as Ctrl-C ends one update.
  void Forward() {
    forwarded_ = true;
    for (auto& w : workers_) {
      if (w.child) w.child->Signal(InterruptSignal());
    }
  }

  std::vector<std::string> Command(const std::string& port, bool update) const {
    std::vector<std::string> argv{exe_};
    if (update) {
      // Quiet: the JSON carries the progress; stderr keeps the error texts.
      argv.insert(argv.end(), {"-q", "update", options_.fileName, "--port", port, "--json"});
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
    } else {
      std::fprintf(stderr, "%s\n", note.c_str());
      std::fflush(stderr);
    }
  }

  void Emit(const Json& object) {
    if (live_) return;
    std::fprintf(stdout, "%s\n", object.dump().c_str());
    std::fflush(stdout);
  }

  void OnUnitEnded(Worker& w, int status) {
    if (!w.result) {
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
    const bool ok = status == kOk && w.result->value("outcome", "") == "updated";
    ++(ok ? w.row.done : w.row.failed);
    ++(ok ? succeeded_ : failed_);
    const bool cancelled = w.result->value("outcome", "") == "cancelled";
    w.row.state = ok ? "updated" : cancelled ? "interrupted" : "failed";
    const auto message = w.result->find("message");
    w.row.result = message != w.result->end() && message->is_string()
                       ? message->get<std::string>()
                       : w.result->value("outcome", "");
    w.row.seconds = Seconds(Clock::now() - w.unitStart);
    Record(w);
    if (options_.loop && !Interrupted()) {
      Enter(w, Phase::AwaitingRemoval);
      w.row.state = ok ? "updated, remove unit" : "failed, remove unit";
      w.nextProbe = Clock::now() + kProbeInterval;
    } else {
      Enter(w, Phase::Stopped);
    }
  }

  void Record(Worker& w) {
    if (!store_) return;
    try {
      store_->Add(RecordFromResult(*w.result, w.row.port));
    } catch (const RecordsError& e) {
      OnText(w, std::string("not recorded (the result keeps it): ") + e.what());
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
    table_.Draw(rows, width);
  }

  int Finish() {
    const bool interrupted = Interrupted();
    const int status = interrupted                        ? kInterrupted + InterruptSignal()
                       : (failed_ == 0 && succeeded_ > 0) ? kOk
                                                          : kFailed;
    if (live_) {
      Draw();
      std::printf("%d updated, %d failed%s\n", succeeded_, failed_,
                  interrupted ? ", interrupted" : "");
      return status;
    }
    Json ports = Json::array();
    for (const auto& w : workers_) {
      ports.push_back(
          {{"station_port", w.row.port}, {"done", w.row.done}, {"failed", w.row.failed}});
    }
    Emit({{"type", "station_summary"},
          {"schema_version", kJsonSchemaVersion},
          {"units", succeeded_ + failed_},
          {"succeeded", succeeded_},
          {"failed", failed_},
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
  int succeeded_ = 0;
  int failed_ = 0;
  Clock::time_point lastDraw_;
};

}  // namespace

int RunStation(const StationOptions& options) {
  try {
    return Station(options).Run();
  } catch (const RecordsError& e) {
    std::fprintf(stderr, "velkor-loader: records: %s\n", e.what());
    return kUsage;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "velkor-loader: station: %s\n", e.what());
    return kFailed;
  }
}

}  // namespace velkor::cli
