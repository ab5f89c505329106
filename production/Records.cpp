#include "Records.hpp"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <random>
#include <regex>
#include <string_view>
#include <thread>

namespace velkor::production {

namespace fs = std::filesystem;

namespace {

// Long enough for another station's single-row write, short enough that a
// stuck holder does not stall the line.
constexpr auto kBusyTimeout = std::chrono::milliseconds(2000);
// Between two tries for a file another process holds.
constexpr auto kBusyRetry = std::chrono::milliseconds(2);

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) SELECT 4 WHERE NOT EXISTS (SELECT 1 FROM schema_version);
CREATE TABLE IF NOT EXISTS updates (
  id TEXT NOT NULL UNIQUE,
  started TEXT NOT NULL,
  host TEXT NOT NULL,
  port TEXT NOT NULL,
  device_path TEXT,
  usb_serial TEXT,
  controller_code INTEGER,
  family INTEGER,
  mcu_count INTEGER,
  version TEXT,
  file_path TEXT,
  file_sha256 TEXT,
  outcome TEXT NOT NULL,
  message TEXT,
  duration_s REAL NOT NULL,
  sent INTEGER NOT NULL DEFAULT 0,
  file_signature_key_id TEXT,
  file_signature_trusted INTEGER,
  file_signature_trusted_comment TEXT,
  file_unsigned_allowed INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS updates_started ON updates (started);
CREATE INDEX IF NOT EXISTS updates_unsent ON updates (started) WHERE sent = 0;
)sql";

// Version 2 had no mark of what the line's server holds: its rows are
// all still to be sent.
constexpr const char* kMigrateFrom2 = R"sql(
ALTER TABLE updates ADD COLUMN sent INTEGER NOT NULL DEFAULT 0;
)sql";

// Versions 2 and 3 knew nothing of signatures: their rows have none.
constexpr const char* kMigrateFrom3 = R"sql(
ALTER TABLE updates ADD COLUMN file_signature_key_id TEXT;
ALTER TABLE updates ADD COLUMN file_signature_trusted INTEGER;
ALTER TABLE updates ADD COLUMN file_signature_trusted_comment TEXT;
ALTER TABLE updates ADD COLUMN file_unsigned_allowed INTEGER NOT NULL DEFAULT 0;
)sql";

constexpr const char* kMigrated = "UPDATE schema_version SET version = 4;";

// Version 1 named some columns otherwise and had neither ids nor messages:
// its rows get ids of their own, made here.
constexpr const char* kMigrateFrom1 = R"sql(
ALTER TABLE updates RENAME TO updates_v1;
DROP INDEX IF EXISTS updates_time;
)sql";
constexpr const char* kCopyFrom1 = R"sql(
INSERT INTO updates (id, started, host, port, device_path, usb_serial, controller_code, family,
                     mcu_count, version, file_path, file_sha256, outcome, message, duration_s)
SELECT lower(hex(randomblob(4))) || '-' || lower(hex(randomblob(2))) || '-4' ||
         substr(lower(hex(randomblob(2))), 2) || '-' ||
         substr('89ab', 1 + (abs(random()) % 4), 1) || substr(lower(hex(randomblob(2))), 2) ||
         '-' || lower(hex(randomblob(6))),
       time_utc, host, port, device_path, usb_serial, controller_code, family, mcu_count,
       app_version, file_name, file_sha256, outcome, NULL, duration_s
  FROM updates_v1 ORDER BY id;
DROP TABLE updates_v1;
)sql";

constexpr const char* kColumns =
    "id,started,host,port,device_path,usb_serial,controller_code,family,mcu_count,"
    "version,file_path,file_sha256,outcome,message,duration_s";
// The same facts from a version 1 file.
constexpr const char* kColumnsV1 =
    "NULL,time_utc,host,port,device_path,usb_serial,controller_code,family,mcu_count,"
    "app_version,file_name,file_sha256,outcome,NULL,duration_s";
constexpr const char* kSignatureColumns =
    ",file_signature_key_id,file_signature_trusted,file_signature_trusted_comment,"
    "file_unsigned_allowed";
// Before version 4.
constexpr const char* kNoSignatureColumns = ",NULL,NULL,NULL,0";
constexpr const char* kTimeV1 = "time_utc";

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
  void Bind(int at, const std::optional<std::int32_t>& value) {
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

// The file as the record keeps it: a relative name means nothing on the
// line's server or to another working folder.
std::string AbsolutePath(const std::string& utf8) {
  if (utf8.empty()) return utf8;
  std::error_code ec;
  const fs::path absolute = fs::absolute(fs::path(std::u8string(utf8.begin(), utf8.end())), ec);
  if (ec) return utf8;
  const std::u8string text = absolute.lexically_normal().u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string NewUuid() {
  static thread_local std::mt19937_64 random{[] {
    std::random_device device;
    return (std::uint64_t{device()} << 32) ^ device();
  }()};
  std::uint64_t high = random();
  std::uint64_t low = random();
  high = (high & ~0xF000ull) | 0x4000ull;                // version 4
  low = (low & ~(0xC000ull << 48)) | (0x8000ull << 48);  // variant 1
  char text[40];
  std::snprintf(text, sizeof text, "%08llx-%04llx-%04llx-%04llx-%012llx",
                static_cast<unsigned long long>(high >> 32),
                static_cast<unsigned long long>((high >> 16) & 0xFFFF),
                static_cast<unsigned long long>(high & 0xFFFF),
                static_cast<unsigned long long>(low >> 48),
                static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFull));
  return text;
}

std::optional<std::string> NormalizeSince(const std::string& date) {
  static const std::regex form(
      R"((\d{4})-(\d{2})-(\d{2})(T(\d{2}):(\d{2})(:(\d{2})(\.\d{1,3})?)?)?Z?)");
  std::smatch m;
  if (!std::regex_match(date, m, form)) return std::nullopt;
  const auto number = [&m](int group) { return m[group].matched ? std::stoi(m[group]) : 0; };
  const std::chrono::year_month_day day{std::chrono::year(number(1)),
                                        std::chrono::month(static_cast<unsigned>(number(2))),
                                        std::chrono::day(static_cast<unsigned>(number(3)))};
  if (!day.ok() || number(5) > 23 || number(6) > 59 || number(8) > 59) return std::nullopt;
  // Stored times end "...05.123Z"; without its "Z" the bound is a prefix of
  // the times it names and sorts before them.
  return date.ends_with('Z') ? date.substr(0, date.size() - 1) : date;
}

std::optional<std::string> NotARecordsFile(const fs::path& path) {
  // SQLite opens the journal beside the file by its name as well, to read
  // one left by a crash; another program's file may have the others.
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::path file = path;
    file += suffix;
    std::error_code ec;
    const fs::file_status st = fs::status(file, ec);
    if (fs::is_directory(st)) return file.string() + ": is a folder";
    if (fs::exists(st) && !fs::is_regular_file(st)) return file.string() + ": is not a plain file";
  }
  return std::nullopt;
}

// The wait for a file that another process holds. It goes on while the
// file keeps changing: a station's workers start and end their units
// together, each commit is a few synced writes, and 64 of them in a row take
// longer than kBusyTimeout. A holder that changes nothing for kBusyTimeout
// is stuck, and the statement gives up.
struct RecordStore::BusyWait {
  fs::path path;
  std::chrono::steady_clock::time_point changed;
  std::optional<fs::file_time_type> time;
  std::uintmax_t size = 0;

  // What shows that another process committed: the file's time or size.
  bool Changed() {
    std::error_code ec;
    const auto now = fs::last_write_time(path, ec);
    const std::optional<fs::file_time_type> seen = ec ? std::nullopt : std::optional(now);
    const std::uintmax_t bytes = fs::file_size(path, ec);
    const bool changed = seen != time || (!ec && bytes != size);
    time = seen;
    if (!ec) size = bytes;
    return changed;
  }

  static int OnBusy(void* self, int tries) {
    auto& wait = *static_cast<BusyWait*>(self);
    const auto now = std::chrono::steady_clock::now();
    if (wait.Changed() || tries == 0) wait.changed = now;
    if (now - wait.changed >= kBusyTimeout) return 0;
    std::this_thread::sleep_for(kBusyRetry);
    return 1;
  }
};

RecordStore::RecordStore(const fs::path& path, Access access)
    : path_(path), busy_(std::make_unique<BusyWait>()) {
  busy_->path = path;
  if (const auto why = NotARecordsFile(path)) throw RecordsError(*why, false);
  const int flags =
      access != Access::Read ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
  // SQLite takes UTF-8 names on every platform.
  const std::u8string name = path.u8string();
  if (sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_, flags, nullptr) !=
      SQLITE_OK) {
    // A failed open still returns a handle that holds the reason.
    const std::string reason = db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw RecordsError(path.string() + ": " + reason, false);
  }
  try {
    sqlite3_busy_handler(db_, &BusyWait::OnBusy, busy_.get());
    if (access != Access::Read && sqlite3_db_readonly(db_, "main") == 1) {
      throw RecordsError(path.string() + ": the file is read-only", false);
    }
    try {
      Prepare(access);
    } catch (const RecordsError& e) {
      // Another station holds the file just now: every Add waits for it
      // again, and says so if it must give up.
      if (!e.Busy() || access == Access::Read) throw;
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
  version_ = SchemaVersion();
  Exec("PRAGMA journal_mode = DELETE; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;");
  if (access == Access::Write ||
      (access == Access::WriteProven && version_ != kRecordsSchemaVersion)) {
    ProveWritable();
    version_ = kRecordsSchemaVersion;
  }
  prepared_ = true;
}

// A row larger than any real one, written and taken back in one transaction
// that is committed: the file can grow (or has the room) and its journal can
// be written, so a full disk is found before anything is flashed. A version 1
// file is migrated in the same transaction.
void RecordStore::ProveWritable() const {
  Exec("BEGIN IMMEDIATE;");
  try {
    // Read again inside the transaction: another station may have migrated it.
    const int found = SchemaVersion();
    if (found == 1) Exec(kMigrateFrom1);
    if (found == 2) Exec(kMigrateFrom2);
    if (found == 2 || found == 3) Exec(kMigrateFrom3);
    Exec(kSchema);
    if (found == 1) Exec(kCopyFrom1);
    if (found != 0 && found < kRecordsSchemaVersion) Exec(kMigrated);
    Exec(
        "INSERT INTO updates (id, started, host, port, outcome, duration_s, file_path)"
        " VALUES ('write check', '', '', '', 'write check', 0, zeroblob(16384));"
        "DELETE FROM updates WHERE rowid = last_insert_rowid();");
    Exec("COMMIT;");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

// A file without tables is new (0); one with tables but no version table is
// someone else's database and is left alone.
int RecordStore::SchemaVersion() const {
  Statement tables(db_,
                   "SELECT COUNT(*), SUM(name = 'schema_version') FROM sqlite_master"
                   " WHERE type = 'table';");
  if (tables.Get() == nullptr) Fail();
  if (sqlite3_step(tables.Get()) != SQLITE_ROW) Fail();
  if (tables.Int(0).value_or(0) == 0) return 0;
  if (tables.Int(1).value_or(0) == 0) {
    throw RecordsError(path_.string() + ": not a velkor-loader records file (no schema_version)",
                       false);
  }
  Statement version(db_, "SELECT MAX(version) FROM schema_version;");
  if (version.Get() == nullptr) Fail();
  if (sqlite3_step(version.Get()) != SQLITE_ROW) Fail();
  const int found = version.Int(0).value_or(0);
  if (found > kRecordsSchemaVersion) {
    throw RecordsError(path_.string() + ": records of schema version " + std::to_string(found) +
                           ", written by a newer velkor-loader; this one knows schema version " +
                           std::to_string(kRecordsSchemaVersion),
                       false);
  }
  return found;
}

void RecordStore::Exec(const char* sql) const {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) Fail();
}

void RecordStore::Fail() const {
  const int code = sqlite3_errcode(db_);
  throw RecordsError(path_.string() + ": " + sqlite3_errmsg(db_),
                     code == SQLITE_BUSY || code == SQLITE_LOCKED);
}

void RecordStore::Add(const Result& result) { Write(result, std::nullopt, std::nullopt); }

std::int64_t RecordStore::Start(const Result& result) {
  return Write(result, kStartedOutcome, std::nullopt);
}

void RecordStore::Complete(std::int64_t row, const Result& result) {
  Write(result, std::nullopt, row);
}

bool RecordStore::FinishStarted(std::chrono::system_clock::time_point since, const Result& result) {
  if (!prepared_) Prepare(Access::Write);
  Statement select(db_,
                   "SELECT rowid FROM updates WHERE outcome = ?1 AND host = ?2 AND port = ?3"
                   " AND started >= ?4 ORDER BY started LIMIT 1;");
  if (select.Get() == nullptr) Fail();
  select.Bind(1, std::string(kStartedOutcome));
  select.Bind(2, HostName());
  select.Bind(3, result.port.value_or(""));
  select.Bind(4, IsoUtc(since));
  const int rc = sqlite3_step(select.Get());
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) Fail();
  // What the worker knew when it started the row stays; the ending is the
  // station's.
  Statement update(db_,
                   "UPDATE updates SET outcome = ?1, message = ?2, duration_s = ?3"
                   " WHERE rowid = ?4;");
  if (update.Get() == nullptr) Fail();
  update.Bind(1, std::string(OutcomeName(result.outcome)));
  update.Bind(2, result.message);
  sqlite3_bind_double(update.Get(), 3, std::round(result.durationS * 1000) / 1000);
  sqlite3_bind_int64(update.Get(), 4, sqlite3_column_int64(select.Get(), 0));
  if (sqlite3_step(update.Get()) != SQLITE_DONE) Fail();
  return true;
}

// A store opened while another process held the file is checked (and
// migrated) at its first write. A completed row keeps the id it was
// started with.
std::int64_t RecordStore::Write(const Result& r, std::optional<std::string_view> outcome,
                                std::optional<std::int64_t> row) {
  if (!prepared_ || version_ < kRecordsSchemaVersion) Prepare(Access::Write);
  const std::string columns =
      "started,host,port,device_path,usb_serial,controller_code,family,mcu_count,"
      "version,file_path,file_sha256,outcome,message,duration_s" +
      std::string(kSignatureColumns);
  const std::string values =
      "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18";
  const std::string sql =
      row ? "UPDATE updates SET (" + columns + ") = " + values + ") WHERE rowid = ?19;"
          : "INSERT INTO updates (" + columns + ",id) VALUES " + values + ", ?19);";
  Statement insert(db_, sql.c_str());
  if (insert.Get() == nullptr) Fail();
  insert.Bind(1, IsoUtc(r.started));
  insert.Bind(2, HostName());
  insert.Bind(3, r.port.value_or(""));
  insert.Bind(4, r.devicePath);
  insert.Bind(5, r.usbSerial);
  insert.Bind(6, r.controllerCode);
  insert.Bind(7, r.family);
  insert.Bind(8, r.mcuCount);
  insert.Bind(9, r.version);
  insert.Bind(10, r.file ? std::optional(AbsolutePath(r.file->path)) : std::nullopt);
  insert.Bind(11, r.file && !r.file->sha256.empty() ? std::optional(r.file->sha256) : std::nullopt);
  insert.Bind(12, std::string(outcome.value_or(OutcomeName(r.outcome))));
  insert.Bind(13, outcome ? std::optional<std::string>() : r.message);
  // Milliseconds are plenty.
  sqlite3_bind_double(insert.Get(), 14, std::round(r.durationS * 1000) / 1000);
  const std::optional<SignatureInfo> signature = r.file ? r.file->signature : std::nullopt;
  insert.Bind(15, signature ? signature->keyId : std::nullopt);
  insert.Bind(16, signature ? std::optional<int>(signature->trusted ? 1 : 0) : std::nullopt);
  insert.Bind(17, signature ? signature->trustedComment : std::nullopt);
  sqlite3_bind_int(insert.Get(), 18, r.file && r.file->unsignedAllowed ? 1 : 0);
  if (row) {
    sqlite3_bind_int64(insert.Get(), 19, *row);
  } else {
    insert.Bind(19, NewUuid());
  }
  // One statement in autocommit mode is one transaction.
  if (sqlite3_step(insert.Get()) != SQLITE_DONE) Fail();
  if (!row) return sqlite3_last_insert_rowid(db_);
  if (sqlite3_changes(db_) == 0) {
    throw RecordsError(
        path_.string() + ": the unit's started row " + std::to_string(*row) + " is gone", false);
  }
  return *row;
}

std::vector<ProductionRecord> RecordStore::Query(const RecordFilter& filter) const {
  if (version_ == 0) return {};
  const bool v1 = version_ == 1;
  const std::string time = v1 ? kTimeV1 : "started";
  // Before version 3 nothing was sent; a started row goes once it ends.
  const std::string unsent = !filter.unsentOnly ? ""
                             : version_ >= 3    ? " AND sent = 0 AND outcome <> ?3"
                                                : " AND outcome <> ?3";
  const std::string sql = std::string("SELECT ") + (v1 ? kColumnsV1 : kColumns) +
                          (version_ >= 4 ? kSignatureColumns : kNoSignatureColumns) +
                          " FROM updates WHERE (?1 = '' OR " + time + " >= ?1)" +
                          " AND (?2 = '' OR port = ?2 OR device_path = ?2)" + unsent +
                          " ORDER BY " + time + ", rowid" +
                          (filter.limit > 0 ? " LIMIT " + std::to_string(filter.limit) : "") + ";";
  Statement select(db_, sql.c_str());
  if (select.Get() == nullptr) Fail();
  select.Bind(1, filter.since);
  select.Bind(2, filter.port);
  if (filter.unsentOnly) select.Bind(3, std::string(kStartedOutcome));
  std::vector<ProductionRecord> records;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(select.Get())) == SQLITE_ROW) {
    ProductionRecord r;
    r.id = select.Text(0);
    r.started = select.Text(1).value_or("");
    r.host = select.Text(2).value_or("");
    r.port = select.Text(3).value_or("");
    r.devicePath = select.Text(4);
    r.usbSerial = select.Text(5);
    r.controllerCode = select.Int(6);
    r.family = select.Int(7);
    r.mcuCount = select.Int(8);
    r.version = select.Text(9);
    r.filePath = select.Text(10);
    r.fileSha256 = select.Text(11);
    r.outcome = select.Text(12).value_or("");
    if (r.outcome == kStartedOutcome) r.outcome = kInterruptedOutcome;
    r.message = select.Text(13);
    r.durationS = sqlite3_column_double(select.Get(), 14);
    if (const auto trusted = select.Int(16)) {
      r.fileSignature = SignatureInfo{select.Text(15), *trusted != 0, select.Text(17)};
    }
    r.fileUnsignedAllowed = select.Int(18).value_or(0) != 0;
    records.push_back(std::move(r));
  }
  if (rc != SQLITE_DONE) Fail();
  return records;
}

void RecordStore::MarkSent(const std::vector<std::string>& ids) {
  if (!prepared_ || version_ < kRecordsSchemaVersion) Prepare(Access::Write);
  Exec("BEGIN IMMEDIATE;");
  try {
    Statement update(db_, "UPDATE updates SET sent = 1 WHERE id = ?1;");
    if (update.Get() == nullptr) Fail();
    for (const auto& id : ids) {
      update.Bind(1, id);
      if (sqlite3_step(update.Get()) != SQLITE_DONE) Fail();
      sqlite3_reset(update.Get());
    }
    Exec("COMMIT;");
  } catch (...) {
    sqlite3_exec(db_, "ROLLBACK;", nullptr, nullptr, nullptr);
    throw;
  }
}

}  // namespace velkor::production
