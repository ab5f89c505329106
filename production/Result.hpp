// The result of one velkor-loader command as data: how it ended (the core's
// outcome or one of the few only a production tool has), what it learned of
// the controller and the file, and when. The command line renders it as
// JSON Lines; the records store keeps it as a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "velkor/Events.hpp"
#include "velkor/Outcome.hpp"

namespace velkor::production {

// The schema of the result objects, the records and the station's objects.
inline constexpr int kSchemaVersion = 2;

// How a command ended where the core has no outcome for it.
enum class ToolOutcome {
  UsageError,      // the command line cannot run
  DigestMismatch,  // --expect-sha256 named another file
  NotRecorded,     // the unit's record cannot be written
  FileOk,          // check: the file fits a controller
  Listed,          // ports, records
  UnitsFailed,     // station: a unit failed
};

using ResultOutcome = std::variant<Outcome, ToolOutcome>;

// The stable name scripts see: "updated", "usage_error" ...
std::string_view OutcomeName(const ResultOutcome& outcome);
// The outcome of that name; nothing for a name no outcome has.
std::optional<ResultOutcome> OutcomeNamed(std::string_view name);

// The file's minisign signature as the loader found it.
struct SignatureInfo {
  // 16 hexadecimal digits, as minisign prints them; none for a signature
  // file that cannot be read as one.
  std::optional<std::string> keyId;
  // Made by a trusted key, and both the image's and the comment's
  // signatures hold.
  bool trusted = false;
  std::optional<std::string> trustedComment;

  bool operator==(const SignatureInfo&) const = default;
};

struct FileInfo {
  FileInfo() = default;
  FileInfo(std::string path_, std::int64_t size_, std::string sha256_)
      : path(std::move(path_)), size(size_), sha256(std::move(sha256_)) {}

  std::string path;
  std::int64_t size = 0;
  std::string sha256;  // lowercase hex; empty for a file refused by its size before it was read
  std::optional<SignatureInfo> signature;  // none: the file has no signature file beside it
  // Let through by --allow-unsigned where a trusted signature was required.
  bool unsignedAllowed = false;
};

struct Result {
  std::string command;  // "update", "version", "check", "ports", "station", "records"
  ResultOutcome outcome = Outcome::None;
  int exitStatus = 0;
  std::optional<std::string> message;  // the text the operator was shown for the outcome
  std::optional<std::string> port;
  std::optional<std::string> devicePath;
  std::optional<std::string> usbSerial;
  std::optional<std::int32_t> lineRate;     // the controller identified itself at
  std::optional<std::int32_t> programRate;  // its MCUs were programmed at
  std::optional<int> controllerCode;
  std::optional<int> family;
  std::optional<int> mcuCount;
  std::optional<std::string> version;
  std::optional<FileInfo> file;
  std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
  double durationS = 0;
  // update --records: whether the unit's record was written.
  std::optional<bool> recorded;
  // Fields of one command only (check: "fits", ports: "ports"), merged in
  // by the renderer.
  nlohmann::ordered_json extra = nlohmann::ordered_json::object();

  bool Is(ResultOutcome o) const { return outcome == o; }
  // Takes the port, rate, code, family and MCU count from the core's events.
  void Absorb(const Event& event);
};

// The rate a family programs at after the controller identified at
// `identifyRate`: some switch to 9600 baud for each MCU.
std::int32_t ProgramRate(int family, std::int32_t identifyRate);

// "2026-12-21T03:04:05.123Z"
std::string IsoUtc(std::chrono::system_clock::time_point t);
// The time IsoUtc wrote; nothing for any other text.
std::optional<std::chrono::system_clock::time_point> ParseIsoUtc(std::string_view text);

}  // namespace velkor::production
