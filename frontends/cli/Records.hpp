// Production records: one row per update in an SQLite file, so that a line
// can tell which unit got which firmware. The schema is plain SQL with a
// version table, so the file can be loaded into a shared database later.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct sqlite3;

namespace velkor::cli {

struct ProductionRecord {
  std::string timeUtc;  // the update's start, "2026-12-21T03:04:05.123Z"
  std::string host;     // the station's host name
  std::string port;     // as the loader named it: "COM7" or a device path
  std::optional<std::string> devicePath;
  std::optional<std::string> usbSerial;
  std::optional<int> controllerCode;
  std::optional<int> family;
  std::optional<int> mcuCount;
  std::optional<std::string> appVersion;  // only when the application answered
  std::optional<std::string> fileName;
  std::optional<std::string> fileSha256;
  std::string outcome;  // the outcome's stable name: "updated", "transfer_failed_checksum" ...
  double durationS = 0;
};

// The outcome a unit's row holds from just before its first program byte
// until its update ends; a row left so was cut short (the loader killed).
inline constexpr const char* kStartedOutcome = "started";
// How `records` shows such a row.
inline constexpr const char* kInterruptedOutcome = "interrupted";

// A record from the result object of `update --json`; `stationPort` names
// the port when the result does not (a worker that found no controller),
// `fileName` the file when the result has none (a file that did not open).
ProductionRecord RecordFromResult(const nlohmann::ordered_json& result,
                                  const std::string& stationPort, const std::string& fileName);

// Every failure of the records file, with the reason the operator is shown.
class RecordsError : public std::runtime_error {
 public:
  RecordsError(const std::string& what, bool busy) : std::runtime_error(what), busy_(busy) {}
  // Another process held the database past the busy timeout.
  bool Busy() const { return busy_; }

 private:
  bool busy_;
};

struct RecordFilter {
  std::string since;  // UTC, "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS]", empty for all
  std::string port;   // exact port name or device path, empty for all
};

// "2026-12-21" and "2026-12-21T03:04[:05[.123]][Z]", a real date and time
// of day; the form compared with the stored times.
std::optional<std::string> NormalizeSince(const std::string& date);

class RecordStore {
 public:
  enum class Access { Write, Read };
  // Opens the file, creating it and its schema for writing; for writing it
  // also proves that a large row can be written now, unless another process
  // holds the file just now (then the first write does). A file of a newer
  // schema is refused. Throws RecordsError.
  RecordStore(const std::filesystem::path& path, Access access);
  ~RecordStore();
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // One row in one transaction. Throws RecordsError.
  void Add(const ProductionRecord& record);
  // The row of a unit about to be flashed, its outcome kStartedOutcome;
  // returns its id for Complete. Throws RecordsError.
  std::int64_t Start(const ProductionRecord& record);
  // Replaces the started row `id` by the unit's record. Throws RecordsError.
  void Complete(std::int64_t id, const ProductionRecord& record);
  // Rows oldest first; a row still started comes back as kInterruptedOutcome.
  std::vector<ProductionRecord> Query(const RecordFilter& filter) const;
  // Whether a started row of `port` on `host` from `timeUtc` on exists.
  bool HasStartedRow(const std::string& host, const std::string& port,
                     const std::string& timeUtc) const;

  const std::filesystem::path& Path() const { return path_; }

 private:
  void Prepare(Access access);
  void ProveWritable() const;
  bool CheckSchemaVersion() const;
  std::int64_t Write(const ProductionRecord& record, std::optional<std::int64_t> id);
  void Exec(const char* sql) const;
  [[noreturn]] void Fail() const;

  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
  bool prepared_ = false;
  bool empty_ = false;  // read from a file without tables yet
};

// The host name rows are written with.
std::string HostName();

// ${XDG_DATA_HOME:-~/.local/share}/velkor-loader/records.db
std::filesystem::path DefaultRecordsPath();

nlohmann::ordered_json RecordJson(const ProductionRecord& record);
void PrintRecordsCsv(std::FILE* out, const std::vector<ProductionRecord>& records);
void PrintRecordsJson(std::FILE* out, const std::vector<ProductionRecord>& records);
void PrintRecordsTable(std::FILE* out, const std::vector<ProductionRecord>& records);

}  // namespace velkor::cli
