// The JSON Lines of velkor-loader: the events a script follows and the one
// result object it parses, for every command. Schema in docs/command-line.md.
#pragma once

#include <cstdio>
#include <nlohmann/json.hpp>

#include "Result.hpp"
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

// One object per line, flushed at once, so a reader sees each as it comes.
// False when the output failed.
bool WriteJsonLine(std::FILE* out, const nlohmann::ordered_json& object);

}  // namespace velkor::cli
