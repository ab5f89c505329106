/*
 * Keeps a log of firmware updates in an SQLite file and prints it as CSV, JSON Lines or a table.
 * RecordFromResult turns an update's JSON result into a ProductionRecord; RecordStore writes it,
 * either in one go with Add or as a Start row that Complete later fills in under the same id.
 * Opening a store runs Prepare, which checks the schema version and, for writing, proves that the
 * file can grow. If the file was busy then, Write runs Prepare again before its first row. Query
 * reads rows back, and the printers share one column list with the SQL.
 */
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
#include <string_view>

#include "Printable.hpp"

namespace velkor::cli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The newest schema this code reads: CheckSchemaVersion refuses a higher number. The literal 1
// that kSchema inserts has to move together with it.
constexpr int kSchemaVersion = 1;
// Long enough for another station's single-row write, short enough that a
// stuck holder does not stall the line.
constexpr int kBusyTimeoutMs = 2000;

// Run at each write check, so it must be harmless on a file that already has it: the tables and
// the index are created if absent, and the version row goes in if the table has none. An existing
// updates table is left as it is, so a new column here does not reach old files by itself.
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

// One order shared by the INSERT, the UPDATE, the SELECT and the CSV header. Write binds these as
// parameters 1 to 13 and Query reads them as columns 0 to 12, so a change here has to be made in
// both. Each name must also be a key of RecordJson, where the CSV printer looks it up.
constexpr const char* kColumns =
    "time_utc,host,port,device_path,usb_serial,controller_code,family,mcu_count,"
    "app_version,file_name,file_sha256,outcome,duration_s";

// A prepared statement finalized on every way out.
class Statement {
 public:
  // Does not throw when the SQL cannot be prepared: Get() is then null, and the caller must check
  // it and call Fail before binding or stepping.
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  // A copy would finalize the same statement twice.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* Get() const { return stmt_; }

  void Bind(int at, const std::string& text) {
    // SQLITE_TRANSIENT has SQLite copy the text during the call, so a temporary string may be
    // bound and be gone before the statement is stepped.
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

  // The type is asked first, so that NULL comes back as nullopt and stays distinct from an empty
  // text. Columns count from 0 here, while Bind counts parameters from 1.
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

// A missing key, a null and a value of another type all count as absent, so an odd result still
// gives a record instead of an exception.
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

// Has the fixed width of the stored times, so comparing them as text compares them in time. 1500
// ms after the epoch is split into 1 s and 500 ms and gives "1970-01-01T00:00:01.500Z".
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

// Absent values become an explicit JSON null, so the key stays in the object.
json Nullable(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
json Nullable(const std::optional<int>& v) { return v ? json(*v) : json(nullptr); }

// A field that a spreadsheet would take for a formula (a file named
// "=cmd|..." or "-2+3") gets a leading apostrophe, so it stays text.
std::string CsvField(std::string text) {
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) {
    text.insert(0, 1, '\'');
  }
  // The apostrophe is already in place here, so it ends up inside the quotes: =a,"b" becomes
  // '=a,"b" and then "'=a,""b""". A field without a comma, quote or line break is returned
  // unquoted.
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

std::string HostName() {
  char name[256] = {};
  // One byte is held back from the zeroed buffer, so the name is terminated even if gethostname
  // cuts a long one without ending it.
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

// What the result itself says comes first, and the caller's port and file name fill the gaps. The
// columns declared NOT NULL all get a value: the time falls back to now, the outcome to "error",
// and the duration stays 0.
ProductionRecord RecordFromResult(const json& result, const std::string& stationPort,
                                  const std::string& fileName) {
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
  if (!r.fileName && !fileName.empty()) r.fileName = fileName;
  r.outcome = OptionalText(result, "outcome").value_or("error");
  if (const auto d = result.find("duration_s"); d != result.end() && d->is_number()) {
    // 12.34567 becomes 12346 after scaling and rounding, and is stored as 12.346.
    r.durationS = std::round(d->get<double>() * 1000) / 1000;  // milliseconds are plenty
  }
  return r;
}

// The pattern checks the shape and the calendar checks the date: "2026-02-30" matches the form but
// is refused by day.ok(). Groups 1 to 3 are the date, 5, 6 and 8 the hour, minute and second; 4, 7
// and 9 just wrap the optional parts.
std::optional<std::string> NormalizeSince(const std::string& date) {
  static const std::regex form(
      R"((\d{4})-(\d{2})-(\d{2})(T(\d{2}):(\d{2})(:(\d{2})(\.\d{1,3})?)?)?Z?)");
  std::smatch m;
  if (!std::regex_match(date, m, form)) return std::nullopt;
  // An optional part left out counts as 0, because std::stoi would throw on its empty match.
  const auto number = [&m](int group) { return m[group].matched ? std::stoi(m[group]) : 0; };
  const std::chrono::year_month_day day{std::chrono::year(number(1)),
                                        std::chrono::month(static_cast<unsigned>(number(2))),
                                        std::chrono::day(static_cast<unsigned>(number(3)))};
  if (!day.ok() || number(5) > 23 || number(6) > 59 || number(8) > 59) return std::nullopt;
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
  // The destructor does not run for an object whose constructor throws, so the handle has to be
  // closed here on any exception.
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // SQLite may open a write-protected file read-only although read-write was asked for, and
    // reports success; asking the handle brings this out at opening.
    if (access == Access::Write && sqlite3_db_readonly(db_, "main") == 1) {
      throw RecordsError(path.string() + ": the file is read-only", false);
    }
    try {
      Prepare(access);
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

// The version first, so that a newer file is refused by its version before
// anything of this schema touches it. Rollback journal, synced at every
// commit: a crash or a power cut leaves each row whole or absent, and the
// file alone holds everything. Freed pages are overwritten, which makes the
// write check below really write them. Every statement here reads the file,
// so another station may hold it off.
void RecordStore::Prepare(Access access) {
  // Marks a file without tables opened for reading, which lets Query answer with no rows instead
  // of failing on a missing table. For writing it stays false, since ProveWritable creates the
  // tables.
  empty_ = !CheckSchemaVersion() && access == Access::Read;
  Exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;");
  if (access == Access::Write) ProveWritable();
  // Set last: if a step above throws, the store stays unprepared and the next Write starts again
  // from the version check.
  prepared_ = true;
}

// A row larger than any real one, written and taken back in one transaction
// that is committed: the file can grow (or has the room) and its journal can
// be written, so a full disk is found before anything is flashed.
void RecordStore::ProveWritable() const {
  // IMMEDIATE takes the write lock at once, so another writer is met here rather than halfway
  // through. Other connections do not see the test row, as it is deleted before the commit.
  Exec("BEGIN IMMEDIATE;");
  try {
    Exec(kSchema);
    Exec(
        "INSERT INTO updates (time_utc, host, port, outcome, duration_s, file_name)"
        " VALUES ('', '', '', 'write check', 0, zeroblob(16384));"
        "DELETE FROM updates WHERE id = last_insert_rowid();");
    Exec("COMMIT;");
  } catch (...) {
    // The rollback's own result is ignored: Fail has already copied the first error's text into
    // the exception, and that is the one to report.
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

// A file without tables is new (false); one with tables but no version
// table is someone else's database and is left alone.
bool RecordStore::CheckSchemaVersion() const {
  // SUM counts the tables named schema_version, so a file of this schema gives 2 and 1, and a
  // foreign one a count above 0 with a sum of 0. On a file without tables SUM is NULL, but the
  // count of 0 has returned by then.
  Statement tables(db_,
                   "SELECT COUNT(*), SUM(name = 'schema_version') FROM sqlite_master"
                   " WHERE type = 'table';");
  if (tables.Get() == nullptr) Fail();
  if (sqlite3_step(tables.Get()) != SQLITE_ROW) Fail();
  if (tables.Int(0).value_or(0) == 0) return false;
  if (tables.Int(1).value_or(0) == 0) {
    throw RecordsError(path_.string() + ": not a velkor-loader records file (no schema_version)",
                       false);
  }
  Statement version(db_, "SELECT MAX(version) FROM schema_version;");
  if (version.Get() == nullptr) Fail();
  if (sqlite3_step(version.Get()) != SQLITE_ROW) Fail();
  // MAX over an empty version table gives one row holding NULL, which is taken as version 0 and
  // accepted.
  const int found = version.Int(0).value_or(0);
  if (found > kSchemaVersion) {
    throw RecordsError(path_.string() + ": records of schema version " + std::to_string(found) +
                           ", written by a newer velkor-loader; this one knows schema version " +
                           std::to_string(kSchemaVersion),
                       false);
  }
  return true;
}

void RecordStore::Exec(const char* sql) const {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail();
}

// Reads the connection's latest error, so it must be called right after the failing call, before
// any other use of db_. The busy flag decides whether the constructor puts the check off or gives
// up.
void RecordStore::Fail() const {
  const int code = sqlite3_errcode(db_);
  throw RecordsError(path_.string() + ": " + sqlite3_errmsg(db_),
                     code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

void RecordStore::Add(const ProductionRecord& record) { Write(record, std::nullopt); }

// Works on a copy, so the caller's record keeps its own outcome. The returned id is what Complete
// needs to find the row again.
std::int64_t RecordStore::Start(const ProductionRecord& record) {
  ProductionRecord started = record;
  started.outcome = kStartedOutcome;
  return Write(started, std::nullopt);
}

void RecordStore::Complete(std::int64_t id, const ProductionRecord& record) { Write(record, id); }

// A store opened while another process held the file is checked at its
// first write.
std::int64_t RecordStore::Write(const ProductionRecord& r, std::optional<std::int64_t> id) {
  if (!prepared_) Prepare(Access::Write);
  const std::string values = "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)";
  const std::string sql =
      id ? std::string("UPDATE updates SET (") + kColumns + ") = " + values + " WHERE id = ?14;"
         : std::string("INSERT INTO updates (") + kColumns + ") VALUES " + values + ";";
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
  if (id) sqlite3_bind_int64(insert.Get(), 14, *id);
  // One statement in autocommit mode is one transaction.
  if (sqlite3_step(insert.Get()) != SQLITE_DONE) Fail();
  if (!id) return sqlite3_last_insert_rowid(db_);
  // An UPDATE that matches no row still ends with SQLITE_DONE, so the count of changed rows is
  // what shows that the started row has disappeared.
  if (sqlite3_changes(db_) == 0) {
    throw RecordsError(
        path_.string() + ": the unit's started row " + std::to_string(*id) + " is gone", false);
  }
  return *id;
}

bool RecordStore::HasStartedRow(const std::string& host, const std::string& port,
                                const std::string& timeUtc) const {
  Statement select(db_,
                   "SELECT 1 FROM updates WHERE outcome = ?1 AND host = ?2 AND port = ?3"
                   " AND time_utc >= ?4 LIMIT 1;");
  if (select.Get() == nullptr) Fail();
  // The explicit std::string picks the overload; a bare const char* would convert equally well to
  // both text forms and not compile.
  select.Bind(1, std::string(kStartedOutcome));
  select.Bind(2, host);
  select.Bind(3, port);
  select.Bind(4, timeUtc);
  const int rc = sqlite3_step(select.Get());
  // Both ROW and DONE are answers, found and not found; anything else is a failure and must not
  // pass for "no such row".
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) Fail();
  return rc == SQLITE_ROW;
}

std::vector<ProductionRecord> RecordStore::Query(const RecordFilter& filter) const {
  if (empty_) return {};
  // Numbered parameters let one bound value serve several places in the condition. The port filter
  // matches the port's name or its device path, and the id settles the order of rows with equal
  // times.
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
    // Changed in the returned record alone; the file keeps "started". A unit that is still being
    // flashed while this runs therefore reads as interrupted too.
    if (r.outcome == kStartedOutcome) r.outcome = kInterruptedOutcome;
    r.durationS = sqlite3_column_double(select.Get(), 12);
    records.push_back(std::move(r));
  }
  // The loop also ends on an error, so this check keeps a partly read list from being returned as
  // complete.
  if (rc != SQLITE_DONE) Fail();
  return records;
}

// Just builds the path and creates no directory. A blank XDG_DATA_HOME counts as unset, and
// without HOME the path starts at the current directory.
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

// The ordered JSON type prints the keys in the order given here. Apart from type and
// schema_version they are the names in kColumns, and renaming one here alone makes the CSV
// printer's at() throw.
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
      // Strings go through CsvField, numbers are written as JSON prints them, and null leaves the
      // field empty, so a row keeps its number of commas.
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

// The widths are minimums, not limits: a longer value is printed whole and shifts the rest of its
// line. 24 is the exact length of a stored time, and the file comes last because its length varies
// most freely.
void PrintRecordsTable(std::FILE* out, const std::vector<ProductionRecord>& records) {
  std::fprintf(out, "%-24s %-12s %-5s %-4s %-8s %-30s %7s  %s\n", "TIME (UTC)", "PORT", "CODE",
               "MCUS", "VERSION", "OUTCOME", "SECONDS", "FILE");
  for (const auto& r : records) {
    std::fprintf(out, "%-24s %-12s %-5s %-4s %-8s %-30s %7s  %s\n", r.timeUtc.c_str(),
                 Printable(r.port).c_str(), OrDash(r.controllerCode).c_str(),
                 OrDash(r.mcuCount).c_str(), r.appVersion.value_or("-").c_str(), r.outcome.c_str(),
                 Duration(r.durationS).c_str(), Printable(r.fileName.value_or("-")).c_str());
  }
}

}  // namespace velkor::cli
