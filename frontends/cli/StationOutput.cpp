#include "StationOutput.hpp"

#include <map>
#include <nlohmann/json.hpp>

#include "Console.hpp"
#include "JsonLines.hpp"
#include "StationTable.hpp"

namespace velkor::cli {

namespace {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// Ticks that come sooner than this after the last draw are skipped: after a draw at 0 ms, a tick
// at 60 ms does nothing and one at 120 ms draws.
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);

// Copies one port's status into a table row; done and failed are running counts of units, not
// flags.
StationRow Row(const PortStatus& p) {
  StationRow row;
  row.port = p.port;
  row.state = StateText(p);
  row.mcu = p.mcu;
  row.mcuCount = p.mcuCount;
  row.percent = p.percent;
  row.result = p.result;
  row.seconds = p.seconds;
  row.done = p.succeeded;
  row.failed = p.failed;
  return row;
}

class JsonView : public StationView {
 public:
  JsonView(std::FILE* out, std::FILE* err, Json first)
      : out_(out), err_(err), first_(std::move(first)) {}

  // Tells a script reading the JSON Lines where the port's worker is, so a
  // line can show the operator when to change units.
  void OnPhase(const PortStatus& p) override { Emit(StationStateJson(p)); }
  void OnWorkerLine(const PortStatus& p, const std::string& line) override {
    Json object = TaggedWorkerLine(p, line);
    if (!object.is_null()) Emit(object);
  }
  // A text of the update for the operator: the error boxes and the
  // interruption go to stderr, so they stay apart from the JSON Lines.
  void OnText(const PortStatus& p, const std::string& text) override {
    if (errGone_) return;
    errGone_ =
        std::fprintf(err_, "%s: %s\n", p.port.c_str(), text.c_str()) < 0 || std::fflush(err_) != 0;
  }
  void OnMadeResult(const PortStatus& p, const Result& result) override {
    Emit(TaggedResult(p, result));
  }
  void OnTick(const std::vector<PortStatus>&) override {}
  void OnEnd(const StationSummary& s) override { Emit(StationResultJson(s)); }
  bool Failed() const override { return outGone_; }

 private:
  void Emit(const Json& object) {
    if (outGone_) return;
    if (first_.is_object()) {
      Json tagged = object;
      tagged.update(first_);
      first_ = nullptr;
      outGone_ = !WriteJsonLine(out_, tagged);
      return;
    }
    outGone_ = !WriteJsonLine(out_, object);
  }

  std::FILE* out_;
  std::FILE* err_;
  Json first_;  // fields of the first object only
  bool outGone_ = false;
  bool errGone_ = false;
};

// "3 updated, 1 failed, interrupted": the line that ends a table or a log.
std::string LastLine(const StationSummary& s) {
  std::string last =
      std::to_string(s.succeeded) + " updated, " + std::to_string(s.failed) + " failed";
  if (s.notRecorded > 0) last += ", " + std::to_string(s.notRecorded) + " not recorded";
  if (s.interrupted) last += ", interrupted";
  return last;
}

// For a log file: a line for each change of a port's state and one for
// each unit's result; the texts of the updates go to `err`, as with JSON.
class PlainView : public StationView {
 public:
  PlainView(std::FILE* out, std::FILE* err) : out_(out), err_(err) {}

  void OnPhase(const PortStatus& p) override { Show(p); }
  void OnWorkerLine(const PortStatus&, const std::string&) override {}
  void OnText(const PortStatus& p, const std::string& text) override {
    if (errGone_) return;
    errGone_ =
        std::fprintf(err_, "%s: %s\n", p.port.c_str(), text.c_str()) < 0 || std::fflush(err_) != 0;
  }
  void OnMadeResult(const PortStatus&, const Result&) override {}
  void OnTick(const std::vector<PortStatus>& ports) override {
    for (const auto& p : ports) Show(p);
  }
  void OnEnd(const StationSummary& s) override {
    for (const auto& p : s.ports) Show(p);
    Line(LastLine(s));
  }
  bool Failed() const override { return gone_; }

 private:
  struct Shown {
    int units = 0;
    std::string state;
  };

  void Show(const PortStatus& p) {
    Shown& shown = shown_[p.port];
    const int units = p.succeeded + p.failed;
    if (units != shown.units) {
      shown.units = units;
      char seconds[32];
      std::snprintf(seconds, sizeof seconds, "%.1f s", p.seconds);
      const bool ok = p.state == UnitState::Updated;
      const bool cut = p.state == UnitState::Interrupted;
      std::string line = p.port + ": unit " + std::to_string(units) + " " +
                         (ok    ? "updated in "
                          : cut ? "interrupted after "
                                : "failed after ") +
                         seconds;
      if (!ok && !p.result.empty()) line += ": " + p.result;
      if (p.lastNotRecorded) line += " (not recorded)";
      Line(line);
      // The result said it; a state that only repeats it is left out.
      shown.state = ok ? "updated" : cut ? "interrupted" : "failed";
      if (p.lastNotRecorded) shown.state += ", not recorded";
    }
    const std::string state = StateText(p);
    if (state == shown.state) return;
    shown.state = state;
    Line(p.port + ": " + state);
  }

  void Line(const std::string& text) {
    if (gone_) return;
    gone_ = std::fprintf(out_, "%s\n", text.c_str()) < 0 || std::fflush(out_) != 0;
  }

  std::FILE* out_;
  std::FILE* err_;
  std::map<std::string, Shown> shown_;
  bool gone_ = false;
  bool errGone_ = false;
};

class TableView : public StationView {
 public:
  explicit TableView(std::FILE* out) : out_(out), table_(out) {}

  void OnPhase(const PortStatus&) override {}
  void OnWorkerLine(const PortStatus&, const std::string&) override {}
  void OnText(const PortStatus& p, const std::string& text) override {
    table_.Note(p.port + ": " + text);
  }
  void OnMadeResult(const PortStatus&, const Result&) override {}
  void OnTick(const std::vector<PortStatus>& ports) override {
    if (Clock::now() - lastDraw_ >= kRedrawInterval) Draw(ports);
  }
  void OnEnd(const StationSummary& s) override {
    Draw(s.ports);
    if (!gone_) std::fprintf(out_, "%s\n", LastLine(s).c_str());
  }
  bool Failed() const override { return gone_; }

 private:
  void Draw(const std::vector<PortStatus>& ports) {
    lastDraw_ = Clock::now();
    std::vector<StationRow> rows;
    for (const auto& p : ports) rows.push_back(Row(p));
    if (!table_.Draw(rows, TerminalColumns(out_), TerminalLines(out_))) gone_ = true;
  }

  std::FILE* out_;
  StationTable table_;
  Clock::time_point lastDraw_;
  bool gone_ = false;
};

}  // namespace

std::string StateText(const PortStatus& p) {
  if (p.phase == StationPhase::AwaitingRemoval) {
    return p.state == UnitState::Updated ? "updated, remove unit" : "failed, remove unit";
  }
  std::string text;
  switch (p.state) {
    case UnitState::Connecting:
      text = "connecting";
      break;
    case UnitState::Programming:
      text = "programming";
      break;
    case UnitState::Updated:
      text = "updated";
      break;
    case UnitState::Interrupted:
      text = "interrupted";
      break;
    case UnitState::Failed:
      text = "failed";
      break;
    case UnitState::Waiting:
      text = kWaitingState;
      break;
    case UnitState::Stopped:
      text = "stopped";
      break;
  }
  if (p.lastNotRecorded) text += ", not recorded";
  return text;
}

std::unique_ptr<StationView> MakeStationView(StationOutput kind, std::FILE* out, std::FILE* err,
                                             nlohmann::ordered_json first) {
  switch (kind) {
    case StationOutput::Table:
      return std::make_unique<TableView>(out);
    case StationOutput::Plain:
      return std::make_unique<PlainView>(out, err);
    case StationOutput::Json:
      break;
  }
  return std::make_unique<JsonView>(out, err, std::move(first));
}

}  // namespace velkor::cli
