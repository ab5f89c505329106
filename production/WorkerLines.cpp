/*
 * Turns one line of a worker's stdout into typed data. ReadWorkerLine parses a line as JSON and
 * hands it to the events; for a result it calls ResultFromJsonLine, which parses the line again
 * and fills a Result through Field. Parsing runs without exceptions, so text that is not JSON
 * gives a discarded value that fails the object test.
 */
#include "WorkerLines.hpp"

#include <nlohmann/json.hpp>
#include <type_traits>

#include "ExitStatus.hpp"

namespace velkor::production {

namespace {

using Json = nlohmann::ordered_json;

// Reads a member only if its JSON type fits T; a missing, null or mistyped one gives nothing. The
// bool branch must come before the integral one, since bool is an integral type too. For an int, 3
// is taken and 3.0 is not; a double takes both.
template <typename T>
std::optional<T> Field(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return std::nullopt;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return std::nullopt;
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) return std::nullopt;
  } else {
    if (!it->is_number()) return std::nullopt;
  }
  return it->get<T>();
}

}  // namespace

std::optional<Result> ResultFromJsonLine(const std::string& line) {
  const Json object = Json::parse(line, nullptr, false);
  if (!object.is_object() || object.value("type", "") != "result") return std::nullopt;
  Result r;
  r.command = Field<std::string>(object, "command").value_or("");
  // An outcome that is missing or has an unknown name counts as Error, and a missing exit status
  // as kFailed, so an incomplete result does not pass for a success.
  r.outcome = OutcomeNamed(Field<std::string>(object, "outcome").value_or(""))
                  .value_or(ResultOutcome(Outcome::Error));
  r.exitStatus = Field<int>(object, "exit_status").value_or(kFailed);
  r.message = Field<std::string>(object, "message");
  r.port = Field<std::string>(object, "port");
  r.devicePath = Field<std::string>(object, "device_path");
  r.usbSerial = Field<std::string>(object, "usb_serial");
  r.lineRate = Field<std::int32_t>(object, "line_rate");
  r.programRate = Field<std::int32_t>(object, "program_rate");
  r.controllerCode = Field<int>(object, "controller_code");
  r.family = Field<int>(object, "family");
  r.mcuCount = Field<int>(object, "mcu_count");
  r.version = Field<std::string>(object, "version");
  if (const auto file = object.find("file"); file != object.end() && file->is_object()) {
    r.file = FileInfo{Field<std::string>(*file, "path").value_or(""),
                      Field<std::int64_t>(*file, "size").value_or(0),
                      Field<std::string>(*file, "sha256").value_or("")};
    // The signature sits inside the file object, so r.file is already set here.
    if (const auto sig = file->find("signature"); sig != file->end() && sig->is_object()) {
      r.file->signature = SignatureInfo{Field<std::string>(*sig, "key_id"),
                                        Field<bool>(*sig, "trusted").value_or(false),
                                        Field<std::string>(*sig, "trusted_comment")};
    }
    r.file->unsignedAllowed = Field<bool>(*file, "unsigned_allowed").value_or(false);
  }
  // A missing or unreadable time leaves the start at its default.
  if (const auto started = ParseIsoUtc(Field<std::string>(object, "started").value_or(""))) {
    r.started = *started;
  }
  r.durationS = Field<double>(object, "duration_s").value_or(0);
  r.recorded = Field<bool>(object, "recorded");
  return r;
}

void ReadWorkerLine(const std::string& line, UnitEvents& events, std::optional<Result>& result) {
  const Json object = Json::parse(line, nullptr, false);
  if (!object.is_object()) {
    events.OnText(line);
    return;
  }
  const std::string type = object.value("type", "");
  if (type == "result") {
    // A later result line replaces an earlier one.
    result = ResultFromJsonLine(line);
  } else if (type == "event") {
    const std::string event = object.value("event", "");
    if (event == "mcu_started" || event == "progress") {
      // Numbers the event leaves out are reported as 0.
      events.OnProgress(object.value("mcu", 0), object.value("mcu_count", 0),
                        object.value("percent", 0));
    }
  }
  events.OnLine(line);
}

}  // namespace velkor::production
