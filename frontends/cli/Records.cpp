#include "Records.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

namespace velkor::cli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr int kSchemaVersion = 1;
// Long enough for another station's single-row write, short enough that a
// stuck holder does not stall the line.
constexpr int kBusyTimeoutMs = 2000;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM schema_version);
CREATE TABLE IF NOT EXISTS updates (
  id INTEGER PRIMARY KEY,
  time_utc TEXT NOT NULL,
  host TEXT NOT NULL,
  port TEXT NOT NULL,
  device_path TEXT,
  usb_serial TEXT,
  controller_code INTEGER,
  family INTEGER,
  mcu_count INTEGER,
  app_version TEXT,
  file_name TEXT,
  file_sha256 TEXT,
  outcome TEXT NOT NULL,
  duration_s REAL NOT NULL
);
CREATE INDEX IF NOT EXISTS updates_time ON updates (time_utc);
)sql";

constexpr const char* kColumns =
    "time_utc,host,port,device_path,usb_serial,controller_code,family,mcu_count,"
    "app_version,file_name,file_sha256,outcome,duration_s";

// A prepared statement finalized on every way out.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* Get() const { return stmt_; }

  void Bind(int at, const std::string& text) {
    sqlite3_bind_text(stmt_, at, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int at, const std::optional<std::string>& text) {
    if (text) {
      Bind(at, *text);
    } else {
      sqlite3_bind_null(stmt_, at);
    }
  }
  void Bind(int at, const std::optional<int>& value) {
    if (value) {
      sqlite3_bind_int(stmt_, at, *value);
    } else {
      sqlite3_bind_null(stmt_, at);
    }
  }

  std::optional<std::string> Text(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column)));
  }
  std::optional<int> Int(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return sqlite3_column_int(stmt_, column);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

std::optional<std::string> OptionalText(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<int> OptionalInt(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

std::string NowUtc() {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

json Nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json Nullable(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }

std::string CsvField(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

std::string OrDash(const std::optional<int>& value) { return value ? std::to_string(*value) : "-"; }

std::string Duration(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", seconds);
  return text;
}

}  // namespace

ProductionRecord RecordFromResult(const json& result, const std::string& stationPort) {
  ProductionRecord r;
  r.timeUtc = OptionalText(result, "started").value_or(NowUtc());
  r.host = HostName();
  r.port = OptionalText(result, "port").value_or(stationPort);
  r.devicePath = OptionalText(result, "device_path");
  r.usbSerial = OptionalText(result, "usb_serial");
  r.controllerCode = OptionalInt(result, "controller_code");
  r.family = OptionalInt(result, "family");
  r.mcuCount = OptionalInt(result, "mcu_count");
  r.appVersion = OptionalText(result, "version");
  if (const auto file = result.find("file"); file != result.end() && file->is_object()) {
    r.fileName = OptionalText(*file, "path");
    r.fileSha256 = OptionalText(*file, "sha256");
  }
  r.outcome = OptionalText(result, "outcome").value_or("error");
  if (const auto d = result.find("duration_s"); d != result.end() && d->is_number()) {
    r.durationS = std::round(d->get<double>() * 1000) / 1000;  // milliseconds are plenty
  }
  return r;
}

std::optional<std::string> NormalizeSince(const std::string& date) {
  static const std::regex form(R"(\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2}(\.\d{1,3})?)?)?Z?)");
  if (!std::regex_match(date, form)) return std::nullopt;
  // Stored times end "...05.123Z"; without its "Z" the bound is a prefix of
  // the times it names and sorts before them.
  return date.ends_with('Z') ? date.substr(0, date.size() - 1) : date;
}

RecordStore::RecordStore(const fs::path& path, Access access) : path_(path) {
  const int flags =
      access == Access::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
    // A failed open still returns a handle that holds the reason.
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw RecordsError(path.string() + ": " + reason, false);
  }
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    if (access == Access::Write && sqlite3_db_readonly(db_, "main") == 1) {
      throw RecordsError(path.string() + ": the file is read-only", false);
    }
    try {
      Configure();
      if (access == Access::Write) ProveWritable();
      CheckSchemaVersion();
    } catch (const RecordsError& e) {
      // Another station holds the file just now: every Add waits for it
      // again, and says so if it must give up.
      if (!e.Busy() || access != Access::Write) throw;
    }
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

RecordStore::~RecordStore() { sqlite3_close(db_); }

// Rollback journal, synced at every commit: a crash or a power cut leaves
// each row whole or absent, and the file alone holds everything. The first
// statement reads the file, so another station may hold it off.
void RecordStore::Configure() {
  Exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL;");
  configured_ = true;
}

// Writing the version row proves that the file and its journal can be
// written before anything is flashed.
void RecordStore::ProveWritable() const {
  Exec("BEGIN IMMEDIATE;");
  try {
    Exec(kSchema);
    Exec("UPDATE schema_version SET version = version;");
    Exec("COMMIT;");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

void RecordStore::CheckSchemaVersion() const {
  Statement version(db_, "SELECT MAX(version) FROM schema_version;");
  if (version.Get() == nullptr) Fail();
  if (sqlite3_step(version.Get()) == SQLITE_ROW && version.Int(0).value_or(0) > kSchemaVersion) {
    throw RecordsError(path_.string() + ": written by a newer velkor-loader (schema version " +
                           std::to_string(*version.Int(0)) + ")",
                       false);
  }
}

void RecordStore::Exec(const char* sql) const {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail();
}

void RecordStore::Fail() const {
  const int code = sqlite3_errcode(db_);
  throw RecordsError(path_.string() + ": " + sqlite3_errmsg(db_),
                     code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

void RecordStore::Add(const ProductionRecord& r) {
  if (!configured_) Configure();
  const std::string sql = std::string("INSERT INTO updates (") + kColumns +
                          ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13);";
  Statement insert(db_, sql.c_str());
  if (insert.Get() == nullptr) Fail();
  insert.Bind(1, r.timeUtc);
  insert.Bind(2, r.host);
  insert.Bind(3, r.port);
  insert.Bind(4, r.devicePath);
  insert.Bind(5, r.usbSerial);
  insert.Bind(6, r.controllerCode);
  insert.Bind(7, r.family);
  insert.Bind(8, r.mcuCount);
  insert.Bind(9, r.appVersion);
  insert.Bind(10, r.fileName);
  insert.Bind(11, r.fileSha256);
  insert.Bind(12, r.outcome);
  sqlite3_bind_double(insert.Get(), 13, r.durationS);
  // One statement in autocommit mode is one transaction.
  if (sqlite3_step(insert.Get()) != SQLITE_DONE) Fail();
}

std::vector<ProductionRecord> RecordStore::Query(const RecordFilter& filter) const {
  const std::string sql = std::string("SELECT ") + kColumns +
                          " FROM updates WHERE (?1 = '' OR time_utc >= ?1)"
                          " AND (?2 = '' OR port = ?2 OR device_path = ?2) ORDER BY time_utc, id;";
  Statement select(db_, sql.c_str());
  if (select.Get() == nullptr) Fail();
  select.Bind(1, filter.since);
  select.Bind(2, filter.port);
  std::vector<ProductionRecord> records;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(select.Get())) == SQLITE_ROW) {
    ProductionRecord r;
    r.timeUtc = select.Text(0).value_or("");
    r.host = select.Text(1).value_or("");
    r.port = select.Text(2).value_or("");
    r.devicePath = select.Text(3);
    r.usbSerial = select.Text(4);
    r.controllerCode = select.Int(5);
    r.family = select.Int(6);
    r.mcuCount = select.Int(7);
    r.appVersion = select.Text(8);
    r.fileName = select.Text(9);
    r.fileSha256 = select.Text(10);
    r.outcome = select.Text(11).value_or("");
    r.durationS = sqlite3_column_double(select.Get(), 12);
    records.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) Fail();
  return records;
}

fs::path DefaultRecordsPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (data != nullptr && *data != '\0') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : ".") / ".local" / "share";
  }
  return base / "velkor-loader" / "records.db";
}

json RecordJson(const ProductionRecord& r) {
  return json{{"type", "record"},
              {"schema_version", kSchemaVersion},
              {"time_utc", r.timeUtc},
              {"host", r.host},
              {"port", r.port},
              {"device_path", Nullable(r.devicePath)},
              {"usb_serial", Nullable(r.usbSerial)},
              {"controller_code", Nullable(r.controllerCode)},
              {"family", Nullable(r.family)},
              {"mcu_count", Nullable(r.mcuCount)},
              {"app_version", Nullable(r.appVersion)},
              {"file_name", Nullable(r.fileName)},
              {"file_sha256", Nullable(r.fileSha256)},
              {"outcome", r.outcome},
              {"duration_s", r.durationS}};
}

void PrintRecordsCsv(std::FILE* out, const std::vector<ProductionRecord>& records) {
  std::fprintf(out, "%s\r\n", kColumns);
  // The fields in the columns' order, as the JSON form holds them.
  std::vector<std::string> columns;
  std::istringstream names(kColumns);
  for (std::string name; std::getline(names, name, ',');) columns.push_back(name);
  for (const auto& r : records) {
    const json object = RecordJson(r);
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      const json& value = object.at(columns[i]);
      if (i > 0) line += ',';
      if (value.is_string()) {
        line += CsvField(value.get<std::string>());
      } else if (!value.is_null()) {
        line += value.dump();
      }
    }
    std::fprintf(out, "%s\r\n", line.c_str());
  }
}

void PrintRecordsJson(std::FILE* out, const std::vector<ProductionRecord>& records) {
  for (const auto& r : records) std::fprintf(out, "%s\n", RecordJson(r).dump().c_str());
}

void PrintRecordsTable(std::FILE* out, const std::vector<ProductionRecord>& records) {
  std::fprintf(out, "%-24s %-12s %-5s %-4s %-8s %-30s %7s  %s\n", "TIME (UTC)", "PORT", "CODE",
               "MCUS", "VERSION", "OUTCOME", "SECONDS", "FILE");
  for (const auto& r : records) {
    std::fprintf(out, "%-24s %-12s %-5s %-4s %-8s %-30s %7s  %s\n", r.timeUtc.c_str(),
                 r.port.c_str(), OrDash(r.controllerCode).c_str(), OrDash(r.mcuCount).c_str(),
                 r.appVersion.value_or("-").c_str(), r.outcome.c_str(),
                 Duration(r.durationS).c_str(), r.fileName.value_or("-").c_str());
  }
}

}  // namespace velkor::cli
