// The result of one velkor-loader command as data, and its JSON Lines form:
// the events a script follows and the one result object it parses. The
// station runs reuse both. Schema described in README-cli.md.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "velkor/Events.hpp"

namespace velkor::cli {

inline constexpr int kJsonSchemaVersion = 1;

struct FileInfo {
  std::string path;
  std::int64_t size = 0;
  std::string sha256;  // lowercase hex
};

struct Report {
  std::string command;  // "update", "version", "ports", "check"
  std::string outcome;  // Describe(outcome).name, or "usage_error", "digest_mismatch", ...
  int exitStatus = 0;
  std::optional<std::string> message;  // the text the operator was shown for the outcome
  std::optional<std::string> port;
  std::optional<std::string> devicePath;
  std::optional<std::string> usbSerial;
  std::optional<std::int32_t> lineRate;
  std::optional<int> controllerCode;
  std::optional<int> family;
  std::optional<int> mcuCount;
  std::optional<std::string> version;
  std::optional<FileInfo> file;
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  double durationS = 0;
  // Fields of one command only (check: "fits", ports: "ports"), merged in.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  // Takes the port, rate, code, family and MCU count from the core's events.
  void Absorb(const Event& event);
};

// "2026-12-21T03:04:05.123Z"
std::string IsoUtc(std::chrono::system_clock::time_point t);

nlohmann::ordered_json ToJson(const Report& report);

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
void WriteJsonLine(std::FILE* out, const nlohmann::ordered_json& object);

}  // namespace velkor::cli
