/*
 * Builds the JSON objects that a script reads and writes them one to a line. Core events pass
 * through EventJson, which drops repeated progress; results pass through ToJson, which the
 * station's functions reuse before adding their own keys. A null object means there is nothing to
 * print, so a caller tests for it before WriteJsonLine. The ordered json type keeps keys in the
 * order they are inserted, so the order of the initializers is the order in the output.
 */
#include "JsonLines.hpp"

#include <string>
#include <type_traits>

#include "velkor/Version.hpp"

namespace velkor::cli {

namespace {

using json = nlohmann::ordered_json;

// Keeps the key in the object with a null value, so a reader can tell an unknown value without
// testing whether the key exists.
template <typename T>
json OrNull(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// The common head of an event; the caller appends the event's own keys after these four.
json Typed(const char* event, std::int64_t timeUs) {
  return {{"type", "event"},
          {"schema_version", kJsonSchemaVersion},
          {"event", event},
          {"time_us", timeUs}};
}

}  // namespace

json SignatureJson(const std::optional<production::SignatureInfo>& signature) {
  if (!signature) return nullptr;
  return {{"key_id", OrNull(signature->keyId)},
          {"trusted", signature->trusted},
          {"trusted_comment", OrNull(signature->trustedComment)}};
}

json ToJson(const Result& r) {
  json file = nullptr;
  if (r.file) {
    // No digest for a file refused by its size before it was read.
    file = {{"path", r.file->path},
            {"size", r.file->size},
            {"sha256", r.file->sha256.empty() ? json(nullptr) : json(r.file->sha256)},
            {"signature", SignatureJson(r.file->signature)},
            {"unsigned_allowed", r.file->unsignedAllowed}};
  }
  json out = {{"type", "result"},
              {"schema_version", kJsonSchemaVersion},
              {"command", r.command.empty() ? json(nullptr) : json(r.command)},
              {"outcome", production::OutcomeName(r.outcome)},
              {"exit_status", r.exitStatus},
              {"message", OrNull(r.message)},
              {"port", OrNull(r.port)},
              {"device_path", OrNull(r.devicePath)},
              {"usb_serial", OrNull(r.usbSerial)},
              {"line_rate", OrNull(r.lineRate)},
              {"program_rate", OrNull(r.programRate)},
              {"controller_code", OrNull(r.controllerCode)},
              {"family", OrNull(r.family)},
              {"mcu_count", OrNull(r.mcuCount)},
              {"version", OrNull(r.version)},
              {"file", file},
              {"started", production::IsoUtc(r.started)},
              {"duration_s", r.durationS},
              {"tool_version", kToolVersion}};
  // Unlike the optional fields above, this key is left out altogether when it has no value.
  if (r.recorded) out["recorded"] = *r.recorded;
  // Merged last: a key in `extra` that is already present replaces the value set above, so a
  // command's own keys need distinct names.
  out.update(r.extra);
  return out;
}

// Keeps the last MCU and percent between calls, so one object has to see the events of a run in
// order.
json EventJson::operator()(const Event& event) {
  return std::visit(
      [this, &event](const auto& e) -> json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::PortTried>) {
          json j = Typed("port_tried", event.timeUs);
          j["port"] = e.name;
          j["device_path"] = e.devicePath.empty() ? json(nullptr) : json(e.devicePath);
          j["opened"] = e.opened;
          // Null both for a port that opened and for a failure that carries no OS code.
          j["error"] = e.opened || e.osErrorCode == 0
                           ? json(nullptr)
                           : json{{"code", e.osErrorCode}, {"text", e.osErrorText}};
          return j;
        } else if constexpr (std::is_same_v<E, events::Identified>) {
          json j = Typed("identified", event.timeUs);
          j["bootloader"] = e.bootloader;
          j["controller_code"] = OrNull(e.controllerCode);
          j["version_digits"] = e.bootloader ? json(nullptr) : json(e.versionDigits);
          j["version"] = e.versionText.empty() ? json(nullptr) : json(e.versionText);
          j["port"] = e.portName;
          j["line_rate"] = e.rate;
          j["echo"] = e.echoing;
          return j;
        } else if constexpr (std::is_same_v<E, events::McuStarted>) {
          json j = Typed("mcu_started", event.timeUs);
          j["mcu"] = e.mcu;
          j["mcu_count"] = e.mcuCount;
          lastMcu_ = e.mcu;
          // No real percent equals -1, so the first progress of this MCU is reported even at 0.
          lastPercent_ = -1;
          return j;
        } else if constexpr (std::is_same_v<E, events::Progress>) {
          // For one MCU, percents 40, 40, 41 give two lines: the second 40 matches the stored pair
          // and yields null.
          if (e.mcu == lastMcu_ && e.percent == lastPercent_) return nullptr;
          lastMcu_ = e.mcu;
          lastPercent_ = e.percent;
          json j = Typed("progress", event.timeUs);
          j["mcu"] = e.mcu;
          j["mcu_count"] = e.mcuCount;
          j["percent"] = e.percent;
          return j;
        } else if constexpr (std::is_same_v<E, events::McuFinished>) {
          json j = Typed("mcu_done", event.timeUs);
          j["mcu"] = e.mcu;
          j["ok"] = e.ok;
          return j;
        } else {
          return nullptr;
        }
      },
      event.data);
}

// The switch has no default, so a compiler can warn when a phase is added without a name. Stopped
// leaves the switch and shares the final return with any value outside the enum.
const char* PhaseName(StationPhase phase) {
  switch (phase) {
    case StationPhase::Updating:
      return "updating";
    case StationPhase::AwaitingRemoval:
      return "remove_unit";
    case StationPhase::AwaitingUnit:
      return "waiting_for_unit";
    case StationPhase::Stopped:
      break;
  }
  return "stopped";
}

json StationStateJson(const PortStatus& p) {
  return {{"type", "station_state"},  {"schema_version", kJsonSchemaVersion},
          {"station_port", p.port},   {"state", PhaseName(p.phase)},
          {"succeeded", p.succeeded}, {"failed", p.failed}};
}

json TaggedWorkerLine(const PortStatus& p, const std::string& line) {
  // The false argument turns parse exceptions off: malformed text gives a discarded value, which
  // is no object and so ends as null, like a valid line holding just a number.
  json object = json::parse(line, nullptr, false);
  if (!object.is_object()) return nullptr;
  object["station_port"] = p.port;
  return object;
}

json TaggedResult(const PortStatus& p, const Result& result) {
  json object = ToJson(result);
  object["station_port"] = p.port;
  return object;
}

json StationResultJson(const StationSummary& s) {
  // Starts as an explicit array so that a station without ports reports [] and not null.
  json ports = json::array();
  for (const auto& p : s.ports) {
    ports.push_back({{"station_port", p.port},
                     {"succeeded", p.succeeded},
                     {"failed", p.failed},
                     {"not_recorded", p.notRecorded}});
  }
  Result result;
  result.command = "station";
  // The first match wins, from interruption down to success. With 3 succeeded, 1 failed and 1 not
  // recorded the outcome is NotRecorded, and the failure shows in the counts below. A run that
  // finished no unit at all counts as UnitsFailed, not as Updated.
  result.outcome = s.interrupted                      ? ResultOutcome(Outcome::Cancelled)
                   : s.notRecorded > 0                ? ResultOutcome(ToolOutcome::NotRecorded)
                   : s.failed > 0 || s.succeeded == 0 ? ResultOutcome(ToolOutcome::UnitsFailed)
                                                      : ResultOutcome(Outcome::Updated);
  // Copied from the summary and not derived from the outcome chosen above, so the two must be kept
  // in agreement where the summary is made.
  result.exitStatus = s.exitStatus;
  result.started = s.started;
  result.durationS = s.durationS;
  result.file = s.file;
  result.extra = {{"units", s.succeeded + s.failed},
                  {"succeeded", s.succeeded},
                  {"failed", s.failed},
                  {"not_recorded", s.notRecorded},
                  {"interrupted", s.interrupted},
                  {"records", s.records ? json(*s.records) : json(nullptr)},
                  {"ports", ports}};
  return ToJson(result);
}

bool WriteJsonLine(std::FILE* out, const nlohmann::ordered_json& object) {
  // Replaces bytes that are no UTF-8 (a device path may hold any) rather
  // than failing: the line must stay valid JSON whatever it carries.
  const std::string line =
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The dump is compact and escapes newlines and NUL inside strings, so the text stays on one line
  // and %s prints all of it. Buffered output may fail only when flushed, which is why both results
  // count.
  return std::fprintf(out, "%s\n", line.c_str()) >= 0 && std::fflush(out) == 0;
}

}  // namespace velkor::cli
