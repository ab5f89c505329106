// The JSON Lines of velkor-loader: the events a script follows and the one
// result object it parses, for every command. Schema in docs/command-line.md.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Result.hpp"
#include "Station.hpp"
#include "velkor/Events.hpp"

namespace velkor::cli {

using namespace production;

inline constexpr int kJsonSchemaVersion = production::kSchemaVersion;

nlohmann::ordered_json ToJson(const Result& result);
// The file's "signature": null for a file without one.
nlohmann::ordered_json SignatureJson(const std::optional<SignatureInfo>& signature);

// The JSON event for a core event, or null for one that scripts do not get.
// Progress comes at whole percents, each once per MCU.
class EventJson {
 public:
  nlohmann::ordered_json operator()(const Event& event);

 private:
  int lastMcu_ = 0;
  int lastPercent_ = -1;
};

// The station's objects: a port's "station_state", a worker's line tagged
// with its port (null for a line that is no JSON object), a result so
// tagged, and the station's own result.
const char* PhaseName(StationPhase phase);
nlohmann::ordered_json StationStateJson(const PortStatus& port);
nlohmann::ordered_json TaggedWorkerLine(const PortStatus& port, const std::string& line);
nlohmann::ordered_json TaggedResult(const PortStatus& port, const Result& result);
nlohmann::ordered_json StationResultJson(const StationSummary& summary);

// One object per line, flushed at once, so a reader sees each as it comes.
// False when the output failed.
bool WriteJsonLine(std::FILE* out, const nlohmann::ordered_json& object);

}  // namespace velkor::cli
