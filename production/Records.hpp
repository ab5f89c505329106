// Production records: one row per update in an SQLite file, so that a line
// can tell which unit got which firmware. The schema is plain SQL with a
// version table, so the file can be loaded into a shared database later;
// every row has a UUID of its own for that.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Result.hpp"

struct sqlite3;

namespace velkor::production {

// The schema version of the records file: files of versions 1 to 3 are
// migrated in place on their first write. Version 3 marks the rows the
// line's server holds; version 4 keeps the firmware file's signature.
inline constexpr int kRecordsSchemaVersion = 4;

// One row as it is stored; the names are the result object's.
struct ProductionRecord {
  std::optional<std::string> id;  // UUID v4; absent in a version 1 file not yet migrated
  std::string started;            // the update's start, "2026-12-21T03:04:05.123Z"
  std::string host;               // the station's host name
  std::string port;               // as the loader named it: "COM7" or a device path
  std::optional<std::string> devicePath;
  std::optional<std::string> usbSerial;
  std::optional<int> controllerCode;
  std::optional<int> family;
  std::optional<int> mcuCount;
  std::optional<std::string> version;   // only when the application answered
  std::optional<std::string> filePath;  // absolute
  std::optional<std::string> fileSha256;
  std::optional<SignatureInfo> fileSignature;
  bool fileUnsignedAllowed = false;
  std::string outcome;  // the outcome's stable name: "updated", "transfer_failed_checksum" ...
  std::optional<std::string> message;  // what the operator was told
  double durationS = 0;
};

// The outcome a unit's row holds from just before its first program byte
// until its update ends; a row left so was cut short (the loader killed).
inline constexpr const char* kStartedOutcome = "started";
// How `records` shows such a row.
inline constexpr const char* kInterruptedOutcome = "interrupted";

// Every failure of the records file, with the reason the operator is shown.
class RecordsError : public std::runtime_error {
 public:
  RecordsError(const std::string& what, bool busy) : std::runtime_error(what), busy_(busy) {}
  // Another process held the database past the busy timeout.
  bool Busy() const { return busy_; }

 private:
  bool busy_;
};

// What the station needs of a records file, so that it runs without one.
class UnitRecords {
 public:
  virtual ~UnitRecords() = default;
  // Ends the started row of `result.port` written on this host from `since`
  // on, if there is one, with the outcome, message and duration of
  // `result`; false when there is none.
  // Throws RecordsError.
  virtual bool FinishStarted(std::chrono::system_clock::time_point since, const Result& result) = 0;
  // One row for `result`. Throws RecordsError.
  virtual void Add(const Result& result) = 0;
  virtual std::string Where() const = 0;
};

struct RecordFilter {
  std::string since;  // UTC, "YYYY-MM-DD" or "YYYY-MM-DDTHH:MM[:SS]", empty for all
  std::string port;   // exact port name or device path, empty for all
  // Only the ended rows not yet on the line's server.
  bool unsentOnly = false;
  std::size_t limit = 0;  // 0 for all
};

// "2026-12-21" and "2026-12-21T03:04[:05[.123]][Z]", a real date and time
// of day; the form compared with the stored times.
std::optional<std::string> NormalizeSince(const std::string& date);

// A random (version 4) UUID in its lowercase text form.
std::string NewUuid();

// Why `path` cannot hold records ("PATH: is a folder", "PATH-journal: is not
// a plain file"), or nothing when it and SQLite's files beside it are plain
// files or none at all. SQLite would open whatever is there: a FIFO's open
// waits for a writer, and a device's open may do worse.
std::optional<std::string> NotARecordsFile(const std::filesystem::path& path);

class RecordStore : public UnitRecords {
 public:
  // WriteProven: for writing, in a process whose starter has just proved
  // the file writable (a station's worker), so that 64 workers starting
  // together do not each wait for the others' proofs; only a file not of
  // this schema is proved (and migrated) again.
  enum class Access { Write, Read, WriteProven };
  // Opens the file, creating it and its schema for writing; for writing it
  // also proves that a large row can be written now, unless another process
  // holds the file just now (then the first write does). A file of a newer
  // schema is refused, and so is a path that NotARecordsFile refuses, before
  // anything opens it. Throws RecordsError.
  RecordStore(const std::filesystem::path& path, Access access);
  ~RecordStore() override;
  RecordStore(const RecordStore&) = delete;
  RecordStore& operator=(const RecordStore&) = delete;

  // One row in one transaction; `result.port` and `result.file` must be
  // known (the caller fills in what the command line named).
  void Add(const Result& result) override;
  // The row of a unit about to be flashed, its outcome kStartedOutcome;
  // returns its row for Complete. Throws RecordsError.
  std::int64_t Start(const Result& result);
  // Replaces the started row `row` by the unit's record, keeping its id.
  void Complete(std::int64_t row, const Result& result);
  bool FinishStarted(std::chrono::system_clock::time_point since, const Result& result) override;
  std::string Where() const override { return path_.string(); }
  // Rows oldest first; a row still started comes back as kInterruptedOutcome.
  std::vector<ProductionRecord> Query(const RecordFilter& filter) const;
  // These rows are on the line's server now. Throws RecordsError.
  void MarkSent(const std::vector<std::string>& ids);

  const std::filesystem::path& Path() const { return path_; }

 private:
  void Prepare(Access access);
  void ProveWritable() const;
  // The file's schema version; 0 for a file without tables yet.
  int SchemaVersion() const;
  std::int64_t Write(const Result& result, std::optional<std::string_view> outcome,
                     std::optional<std::int64_t> row);
  void Exec(const char* sql) const;
  [[noreturn]] void Fail() const;

  struct BusyWait;

  std::filesystem::path path_;
  std::unique_ptr<BusyWait> busy_;
  sqlite3* db_ = nullptr;
  bool prepared_ = false;
  int version_ = kRecordsSchemaVersion;  // of the file as read
};

// The host name rows are written with (RecordsPosix.cpp, RecordsWin32.cpp).
std::string HostName();

// ${XDG_DATA_HOME:-~/.local/share}/velkor-loader/records.db, or on Windows
// %LOCALAPPDATA%\velkor-loader\records.db.
std::filesystem::path DefaultRecordsPath();
// The same for a help text.
extern const char* const kDefaultRecordsPathShown;

// The file that names the line's records server:
// ${XDG_CONFIG_HOME:-~/.config}/velkor-loader/records-server, or on Windows
// %APPDATA%\velkor-loader\records-server.
std::filesystem::path RecordsServerFile();
extern const char* const kRecordsServerFileShown;

}  // namespace velkor::production
