// The production records file: rows written whole, read back filtered, and
// printed for spreadsheets and scripts; the file refuses what it cannot do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "PosixRunner.hpp"
#include "Records.hpp"
#include "RecordsOutput.hpp"
#include "WorkerLines.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor::cli {
namespace {

namespace fs = std::filesystem;
using namespace production;

// The records file of schema version 2, as that release made it.
constexpr const char* kVersionTwoSchema = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (2);
CREATE TABLE updates (
  id TEXT NOT NULL UNIQUE, started TEXT NOT NULL, host TEXT NOT NULL, port TEXT NOT NULL,
  device_path TEXT, usb_serial TEXT, controller_code INTEGER, family INTEGER, mcu_count INTEGER,
  version TEXT, file_path TEXT, file_sha256 TEXT, outcome TEXT NOT NULL, message TEXT,
  duration_s REAL NOT NULL
);
CREATE INDEX updates_started ON updates (started);
)sql";

class Records : public ::testing::Test {
 protected:
  fs::path Db() const { return dir_ / "records.db"; }
  // Db() made by another release's SQL.
  void MakeFile(const std::string& sql) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  velkor::testing::TempDir temp_;
  const fs::path& dir_ = temp_.Path();
};

// A unit's result as the store is given it.
Result Sample(const std::string& time, const std::string& port, const std::string& outcome) {
  Result r;
  r.command = "update";
  r.outcome = OutcomeNamed(outcome).value_or(ResultOutcome(Outcome::Error));
  r.started = ParseIsoUtc(time).value();
  r.port = port;
  r.devicePath = "/dev/ttyUSB0";
  r.controllerCode = 128;
  r.family = 1;
  r.mcuCount = 2;
  r.file =
      FileInfo{"/fw/a,\"b\".vkr", 0x5000, std::string(64, 'a')};  // a comma and quotes for the CSV
  r.message = "Update Complete. Turn off power.";
  r.durationS = 12.34;
  return r;
}

// A row as `records` prints it.
ProductionRecord Row(const std::string& time, const std::string& port, const std::string& outcome) {
  ProductionRecord r;
  r.id = "0b8a3f4e-2c1d-4e5f-9a6b-7c8d9e0f1a2b";
  r.started = time;
  r.host = "station-1";
  r.port = port;
  r.devicePath = "/dev/ttyUSB0";
  r.controllerCode = 128;
  r.family = 1;
  r.mcuCount = 2;
  r.filePath = "/fw/a,\"b\".vkr";  // a comma and quotes for the CSV
  r.fileSha256 = std::string(64, 'a');
  r.outcome = outcome;
  r.durationS = 12.34;
  return r;
}

std::string Captured(
    const std::function<void(std::FILE*, const std::vector<ProductionRecord>&)>& print,
    const std::vector<ProductionRecord>& records) {
  char* text = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&text, &size);
  print(out, records);
  std::fclose(out);
  std::string s(text, size);
  std::free(text);
  return s;
}

TEST_F(Records, RowsComeBackInTimeOrderFilteredBySinceAndPort) {
  {
    RecordStore store(Db(), RecordStore::Access::Write);
    store.Add(Sample("2026-12-21T08:00:00.000Z", "COM2", "updated"));
    store.Add(Sample("2026-12-20T23:59:59.999Z", "COM1", "transfer_failed_checksum"));
    store.Add(Sample("2026-12-21T09:30:05.500Z", "COM1", "updated"));
  }
  const RecordStore store(Db(), RecordStore::Access::Read);
  const auto all = store.Query({});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].outcome, "transfer_failed_checksum");
  EXPECT_EQ(all[0].controllerCode, 128);
  EXPECT_EQ(all[0].usbSerial, std::nullopt);
  EXPECT_EQ(all[0].filePath, "/fw/a,\"b\".vkr");
  EXPECT_EQ(all[0].message, "Update Complete. Turn off power.");
  EXPECT_DOUBLE_EQ(all[0].durationS, 12.34);
  // Every row its own UUID v4.
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const auto& row : all) EXPECT_TRUE(std::regex_match(row.id.value_or(""), uuid)) << *row.id;
  EXPECT_NE(all[0].id, all[1].id);
  EXPECT_NE(all[1].id, all[2].id);

  struct Case {
    const char* since;
    const char* port;
    std::size_t rows;
  };
  for (const Case& c : {Case{"2026-12-21", "", 2}, Case{"2026-12-21T09:30:05Z", "", 1},
                        Case{"2026-12-21T09:31", "", 0}, Case{"", "COM1", 2},
                        Case{"", "/dev/ttyUSB0", 3}, Case{"2026-12-21", "COM1", 1}}) {
    const auto since = NormalizeSince(c.since);
    RecordFilter filter{*c.since != '\0' ? since.value() : "", c.port};
    EXPECT_EQ(store.Query(filter).size(), c.rows) << c.since << " " << c.port;
  }
  for (const char* bad : {"21.12.2026", "2026-12-2", "2026-12-21 08:00", "yesterday"}) {
    EXPECT_EQ(NormalizeSince(bad), std::nullopt) << bad;
  }
}

// Well-formed texts that name no day or no time of day are refused, not
// compared as text (which would let "2026-02-30" pass as a bound).
TEST(NormalizeSince, TakesRealDatesAndTimesOnly) {
  for (const char* bad :
       {"2026-02-30", "2026-02-29", "2026-13-01", "2026-00-10", "2026-12-00", "2026-04-31",
        "2026-12-21T25:00", "2026-12-21T24:00", "2026-12-21T08:60", "2026-12-21T08:30:61Z"}) {
    EXPECT_EQ(NormalizeSince(bad), std::nullopt) << bad;
  }
  for (const char* good : {"2028-02-29", "2026-12-31T23:59:59.999Z", "2026-01-01T00:00"}) {
    EXPECT_NE(NormalizeSince(good), std::nullopt) << good;
  }
}

TEST_F(Records, CsvAndJsonCarryEveryField) {
  auto r = Row("2026-12-21T08:00:00.000Z", "COM2", "updated");
  r.usbSerial = "A12345";
  r.version = "2.15";
  r.message = "Update Complete. Turn off power.";
  r.fileSignature = SignatureInfo{"3F7A09C2D15B8E46", true, "release \"2.15\", line 2"};
  const std::string header =
      "id,started,host,port,device_path,usb_serial,controller_code,family,mcu_count,"
      "version,file_path,file_sha256,file_signature_key_id,file_signature_trusted,"
      "file_signature_trusted_comment,file_unsigned_allowed,outcome,message,duration_s\r\n";
  const std::string head =
      "0b8a3f4e-2c1d-4e5f-9a6b-7c8d9e0f1a2b,"
      "2026-12-21T08:00:00.000Z,station-1,COM2,/dev/ttyUSB0,A12345,128,1,2,2.15,"
      "\"/fw/a,\"\"b\"\".vkr\"," +
      std::string(64, 'a') + ",";
  const std::string tail = ",updated,Update Complete. Turn off power.,12.34\r\n";
  EXPECT_EQ(Captured(PrintRecordsCsv, {r}),
            header + head + "3F7A09C2D15B8E46,true,\"release \"\"2.15\"\", line 2\",false" + tail);
  // A file without a signature leaves the signature's columns empty; one let
  // through unsigned says so.
  auto unsignedRow = r;
  unsignedRow.fileSignature.reset();
  unsignedRow.fileUnsignedAllowed = true;
  EXPECT_EQ(Captured(PrintRecordsCsv, {unsignedRow}), header + head + ",,,true" + tail);

  const auto object = nlohmann::json::parse(Captured(PrintRecordsJson, {r}));
  EXPECT_EQ(object["type"], "record");
  EXPECT_EQ(object["usb_serial"], "A12345");
  EXPECT_EQ(object["id"], "0b8a3f4e-2c1d-4e5f-9a6b-7c8d9e0f1a2b");
  EXPECT_EQ(object["started"], "2026-12-21T08:00:00.000Z");
  EXPECT_EQ(object["version"], "2.15");
  EXPECT_EQ(object["file"]["path"], "/fw/a,\"b\".vkr");
  EXPECT_EQ(object["file"]["sha256"], std::string(64, 'a'));
  EXPECT_EQ(object["file"]["signature"],
            (nlohmann::json{{"key_id", "3F7A09C2D15B8E46"},
                            {"trusted", true},
                            {"trusted_comment", "release \"2.15\", line 2"}}));
  EXPECT_EQ(object["file"]["unsigned_allowed"], false);
  EXPECT_TRUE(nlohmann::json::parse(Captured(PrintRecordsJson, {unsignedRow}))["file"]["signature"]
                  .is_null());
  EXPECT_EQ(object["mcu_count"], 2);
  r.usbSerial.reset();
  EXPECT_TRUE(nlohmann::json::parse(Captured(PrintRecordsJson, {r}))["usb_serial"].is_null());
}

// A field that a spreadsheet would run as a formula gets a leading
// apostrophe in the CSV (the JSON keeps the text as it is); others stay.
TEST_F(Records, CsvKeepsFormulaLikeFieldsText) {
  struct Case {
    std::string name;
    std::string field;
  };
  const Case cases[] = {
      {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\""},
      {"+1.vkr", "'+1.vkr"},
      {"-2+3.vkr", "'-2+3.vkr"},
      {"@SUM(A1).vkr", "'@SUM(A1).vkr"},
      {"\tfw.vkr", "'\tfw.vkr"},
      {"\rfw.vkr", "\"'\rfw.vkr\""},
      {"fw=1.vkr", "fw=1.vkr"},
      {"/fw/-a.vkr", "/fw/-a.vkr"},
  };
  for (const Case& c : cases) {
    auto r = Row("2026-12-21T08:00:00.000Z", "COM2", "updated");
    r.filePath = c.name;
    const auto lines = Captured(PrintRecordsCsv, {r});
    EXPECT_NE(lines.find("," + c.field + "," + std::string(64, 'a') + ","), std::string::npos)
        << lines;
    EXPECT_EQ(nlohmann::json::parse(Captured(PrintRecordsJson, {r}))["file"]["path"], c.name);
  }
  // Every text column, not just the file name.
  auto r = Row("2026-12-21T08:00:00.000Z", "=COM2", "updated");
  r.usbSerial = "-A1";
  const auto csv = Captured(PrintRecordsCsv, {r});
  EXPECT_NE(csv.find(",'=COM2,/dev/ttyUSB0,'-A1,"), std::string::npos) << csv;
}

// The table is for a terminal: a control character in a name is escaped.
TEST_F(Records, TableEscapesControlCharacters) {
  auto r = Row("2026-12-21T08:00:00.000Z", "COM2", "updated");
  r.filePath = "/fw/a\x1b[2Jb\n.vkr";
  const std::string table = Captured(
      [](std::FILE* out, const std::vector<ProductionRecord>& rows) {
        PrintRecordsTable(out, rows, false);
      },
      {r});
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_NE(table.find("/fw/a\\x1B[2Jb\\x0A.vkr\n"), std::string::npos) << table;
  EXPECT_TRUE(table.starts_with("TIME (UTC)")) << table;
}

// The line's table has rows of many stations: each row names its own, in a
// column as wide as the longest name.
TEST_F(Records, TableOfTheLineNamesEachRowsStation) {
  auto a = Row("2026-12-21T08:00:00.000Z", "COM2", "updated");
  auto b = Row("2026-12-21T08:00:01.000Z", "COM3", "updated");
  a.host = "bench-1";
  b.host = "line2-bench-long";
  const std::string table = Captured(
      [](std::FILE* out, const std::vector<ProductionRecord>& rows) {
        PrintRecordsTable(out, rows, true);
      },
      {a, b});
  std::istringstream lines(table);
  std::string header, first, second;
  std::getline(lines, header);
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_TRUE(header.starts_with("STATION          TIME (UTC)")) << table;
  EXPECT_TRUE(first.starts_with("bench-1          2026-12-21T08:00:00.000Z COM2")) << table;
  EXPECT_TRUE(second.starts_with("line2-bench-long 2026-12-21T08:00:01.000Z COM3")) << table;
}

// A unit's row is written before it is flashed and completed after, keeping
// its id; a row left started (the loader killed) reads back as interrupted,
// with the file and port it was started with, or is completed by the station
// with the reason.
TEST_F(Records, StartedRowIsCompletedOrReadsAsInterrupted) {
  RecordStore store(Db(), RecordStore::Access::Write);
  auto started = Sample("2026-12-21T08:00:00.000Z", "COM1", "");
  started.controllerCode.reset();
  const std::int64_t first = store.Start(started);
  const std::int64_t second = store.Start(Sample("2026-12-21T08:00:01.000Z", "COM2", ""));
  EXPECT_NE(first, second);
  const auto ids = store.Query({});
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].message, std::nullopt);

  auto done = Sample("2026-12-21T08:00:00.000Z", "COM1", "transfer_failed_checksum");
  done.durationS = 3.5;
  store.Complete(first, done);

  // The station's own record of a worker that died: only a started row of
  // that port, on this host, from the unit's start on, is completed.
  auto died = Sample("2026-12-21T08:00:01.000Z", "COM2", "error");
  died.message = "The update ended without a result (exit status 137).";
  died.controllerCode.reset();
  const auto at = [](const char* t) { return ParseIsoUtc(t).value(); };
  EXPECT_FALSE(store.FinishStarted(at("2026-12-21T08:00:01.001Z"), died));
  auto elsewhere = died;
  elsewhere.port = "COM3";
  EXPECT_FALSE(store.FinishStarted(at("2026-12-21T08:00:00.000Z"), elsewhere));
  EXPECT_EQ(store.Query({})[1].outcome, "interrupted");
  EXPECT_EQ(store.Query({})[1].port, "COM2");
  EXPECT_EQ(store.Query({})[1].filePath, "/fw/a,\"b\".vkr");
  EXPECT_EQ(store.Query({})[1].fileSha256, std::string(64, 'a'));
  EXPECT_TRUE(store.FinishStarted(at("2026-12-21T08:00:01.000Z"), died));

  const auto rows = store.Query({});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome, "transfer_failed_checksum");
  EXPECT_EQ(rows[0].controllerCode, 128);
  EXPECT_DOUBLE_EQ(rows[0].durationS, 3.5);
  EXPECT_EQ(rows[0].id, ids[0].id);
  EXPECT_EQ(rows[1].outcome, "error");
  EXPECT_EQ(rows[1].message, "The update ended without a result (exit status 137).");
  EXPECT_EQ(rows[1].id, ids[1].id);
  EXPECT_EQ(rows[1].controllerCode, 128);  // what the started row knew stays

  // A started row someone removed is not silently replaced by nothing.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM updates WHERE rowid = 2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THROW(store.Complete(second, done), RecordsError);
}

// The file may not grow past this size while the guard lives; writes beyond
// fail as on a full disk (EFBIG instead of a signal).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Ok() const { return ok_; }

 private:
  rlimit saved_{};
  sighandler_t previous_ = SIG_DFL;
  bool ok_ = false;
};

// A store on a full disk: a file that cannot grow is refused when opened
// for writing, even though a small row might still fit in its last page; a
// store already open fails its next row with the file's name and reason.
// Reading goes on.
TEST_F(Records, FullDiskIsFoundBeforeAndWhileWriting) {
  { RecordStore store(Db(), RecordStore::Access::Write); }
  RecordStore open(Db(), RecordStore::Access::Write);
  open.Add(Sample("2026-12-21T08:00:00.000Z", "COM1", "updated"));
  // Without free pages, as a file is that has taken its reserve up.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "VACUUM", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  {
    const FileSizeLimit full(fs::file_size(Db()));
    ASSERT_TRUE(full.Ok());
    try {
      RecordStore store(Db(), RecordStore::Access::Write);
      ADD_FAILURE() << "a file that cannot grow was taken for writing";
    } catch (const RecordsError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(Db().string() + ": ")) << e.what();
      EXPECT_FALSE(e.Busy());
    }
    EXPECT_EQ(RecordStore(Db(), RecordStore::Access::Read).Query({}).size(), 1u);
  }
  {
    const FileSizeLimit full(0);
    ASSERT_TRUE(full.Ok());
    try {
      open.Start(Sample("2026-12-21T08:01:00.000Z", "COM1", ""));
      ADD_FAILURE() << "a started row was written to a full disk";
    } catch (const RecordsError& e) {
      EXPECT_GT(std::string(e.what()).size(), Db().string().size() + 2) << e.what();
      EXPECT_TRUE(std::string(e.what()).starts_with(Db().string() + ": ")) << e.what();
    }
  }
  // Room again: the store goes on, and nothing half-written is left.
  open.Start(Sample("2026-12-21T08:02:00.000Z", "COM1", ""));
  EXPECT_EQ(open.Query({}).size(), 2u);
}

// The station's runner reads its worker's result object into the typed
// result, which the store keeps without any JSON in between.
TEST_F(Records, WorkersResultObjectBecomesARecord) {
  const auto result = ResultFromJsonLine(R"({
    "type":"result","schema_version":2,"command":"update","outcome":"updated","exit_status":0,
    "message":"Update Complete. Turn off power.","port":"COM7","device_path":"/dev/pts/3",
    "usb_serial":"FT1","line_rate":115200,"controller_code":4,"family":2,"mcu_count":2,
    "version":null,"file":{"path":"a.vkr","size":32768,"sha256":"ab12",
      "signature":{"key_id":"3F7A09C2D15B8E46","trusted":true,"trusted_comment":"rel 2"},
      "unsigned_allowed":false},
    "started":"2026-12-21T03:04:05.123Z","duration_s":7.50049,"tool_version":"1.0.0",
    "recorded":true})");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->Is(Outcome::Updated));
  EXPECT_EQ(result->recorded, true);
  EXPECT_EQ(result->lineRate, 115200);
  {
    RecordStore store(Db(), RecordStore::Access::Write);
    store.Add(*result);
  }
  const auto rows = RecordStore(Db(), RecordStore::Access::Read).Query({});
  ASSERT_EQ(rows.size(), 1u);
  const ProductionRecord& r = rows[0];
  EXPECT_EQ(r.started, "2026-12-21T03:04:05.123Z");
  EXPECT_EQ(r.port, "COM7");
  EXPECT_EQ(r.usbSerial, "FT1");
  EXPECT_EQ(r.controllerCode, 4);
  EXPECT_EQ(r.family, 2);
  EXPECT_EQ(r.version, std::nullopt);
  // The record keeps the file where the worker found it.
  EXPECT_EQ(r.filePath, (fs::current_path() / "a.vkr").string());
  EXPECT_EQ(r.fileSha256, "ab12");
  EXPECT_EQ(r.fileSignature, (SignatureInfo{"3F7A09C2D15B8E46", true, "rel 2"}));
  EXPECT_EQ(r.outcome, "updated");
  EXPECT_DOUBLE_EQ(r.durationS, 7.5);
  EXPECT_FALSE(r.host.empty());

  // Lines that are no result, and a result of an outcome no release has.
  EXPECT_FALSE(ResultFromJsonLine(R"({"type":"event","event":"progress"})"));
  EXPECT_FALSE(ResultFromJsonLine("Update Complete."));
  EXPECT_TRUE(ResultFromJsonLine(R"({"type":"result","outcome":"melted"})")->Is(Outcome::Error));
}

TEST_F(Records, SchemaIsPlainSqlWithItsVersion) {
  { RecordStore store(Db(), RecordStore::Access::Write); }
  { RecordStore again(Db(), RecordStore::Access::Write); }  // reopening adds no second version
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*), MAX(version) FROM schema_version", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1);
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 4);
  sqlite3_finalize(stmt);
  // A file from a newer release, whose table may have other columns, is
  // neither written nor read by this one, and the error gives both versions.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE schema_version SET version = 5;"
                         "DROP INDEX updates_started;"
                         "DROP INDEX updates_unsent;"
                         "ALTER TABLE updates RENAME COLUMN started TO started_utc;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (const auto access : {RecordStore::Access::Write, RecordStore::Access::Read}) {
    try {
      RecordStore store(Db(), access);
      ADD_FAILURE() << "a file of schema version 5 was opened";
    } catch (const RecordsError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(Db().string() + ": ")) << e.what();
      EXPECT_NE(std::string(e.what()).find("schema version 5"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("schema version 4"), std::string::npos) << e.what();
    }
  }
  // Someone else's database is not taken over.
  const fs::path other = dir_ / "other.db";
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE parts (id INTEGER)", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THROW(RecordStore(other, RecordStore::Access::Write), RecordsError);
}

// A file of schema version 1, made by that release's SQL: read as it is,
// and migrated in place, rows and all, on its first write.
TEST_F(Records, VersionOneFileIsReadAndMigratedOnItsFirstWrite) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, R"sql(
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
INSERT INTO updates (time_utc,host,port,device_path,usb_serial,controller_code,family,mcu_count,
                     app_version,file_name,file_sha256,outcome,duration_s)
  VALUES ('2026-12-20T10:00:00.000Z','station-1','COM1',NULL,NULL,4,2,2,'2.15','/fw/a.vkr',
          'ab12','updated',7.5),
         ('2026-12-20T11:00:00.000Z','station-1','COM2',NULL,NULL,NULL,NULL,NULL,NULL,
          '/fw/a.vkr',NULL,'started',0);
)sql",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  const auto check = [](const std::vector<ProductionRecord>& rows) {
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].started, "2026-12-20T10:00:00.000Z");
    EXPECT_EQ(rows[0].version, "2.15");
    EXPECT_EQ(rows[0].filePath, "/fw/a.vkr");
    EXPECT_EQ(rows[0].fileSha256, "ab12");
    EXPECT_EQ(rows[0].controllerCode, 4);
    EXPECT_EQ(rows[1].outcome, "interrupted");
  };
  const auto before = RecordStore(Db(), RecordStore::Access::Read).Query({});
  check(before);
  EXPECT_EQ(before[0].id, std::nullopt);
  ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 1) << "reading wrote the file";
  sqlite3_finalize(stmt);

  {
    RecordStore store(Db(), RecordStore::Access::Write);
    store.Add(Sample("2026-12-21T08:00:00.000Z", "COM1", "updated"));
  }
  const auto after = RecordStore(Db(), RecordStore::Access::Read).Query({});
  ASSERT_EQ(after.size(), 3u);
  check(after);
  std::set<std::string> ids;
  for (const auto& r : after) ids.insert(r.id.value_or(""));
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.count(""), 0u);
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT MAX(version), COUNT(*) FROM schema_version", -1, &stmt,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 4);
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

// The rows waiting for the line's server: every ended row of a version 2
// file (that release sent nothing), none still started, and a row once
// marked sent never again, also after the file is opened again.
TEST_F(Records, UnsentRowsAreMarkedAndVersionTwoFilesMigrated) {
  MakeFile(std::string(kVersionTwoSchema) + R"sql(
INSERT INTO updates (id, started, host, port, outcome, duration_s) VALUES
  ('11111111-1111-4111-8111-111111111111', '2026-12-20T10:00:00.000Z', 'st', 'COM1', 'updated', 7),
  ('22222222-2222-4222-8222-222222222222', '2026-12-20T11:00:00.000Z', 'st', 'COM2', 'started', 0);
)sql");
  const auto unsentIds = [this](RecordStore::Access access) {
    RecordFilter unsent;
    unsent.unsentOnly = true;
    std::vector<std::string> ids;
    for (const auto& r : RecordStore(Db(), access).Query(unsent)) ids.push_back(r.id.value_or(""));
    return ids;
  };
  const std::vector<std::string> old{"11111111-1111-4111-8111-111111111111"};
  EXPECT_EQ(unsentIds(RecordStore::Access::Read), old);

  RecordStore store(Db(), RecordStore::Access::Write);
  EXPECT_EQ(unsentIds(RecordStore::Access::Read), old);
  const std::int64_t row = store.Start(Sample("2026-12-21T08:00:00.000Z", "COM3", ""));
  store.Add(Sample("2026-12-21T09:00:00.000Z", "COM1", "updated"));
  const auto all = store.Query({});
  ASSERT_EQ(all.size(), 4u);
  const std::string added = all[3].id.value();
  EXPECT_EQ(unsentIds(RecordStore::Access::Read), (std::vector<std::string>{old[0], added}));

  store.MarkSent(old);
  EXPECT_EQ(unsentIds(RecordStore::Access::Write), std::vector<std::string>{added});
  store.Complete(row, Sample("2026-12-21T08:00:00.000Z", "COM3", "updated"));
  EXPECT_EQ(unsentIds(RecordStore::Access::Read),
            (std::vector<std::string>{all[2].id.value(), added}));
  RecordFilter first;
  first.unsentOnly = true;
  first.limit = 1;
  ASSERT_EQ(store.Query(first).size(), 1u);
  store.MarkSent({all[2].id.value(), added});
  EXPECT_TRUE(unsentIds(RecordStore::Access::Read).empty());
  EXPECT_EQ(store.Query({}).size(), 4u);
}

// A version 3 file: its rows have no signature, before and after the
// migration of its first write; a new row keeps its file's signature and
// its file's absolute path.
TEST_F(Records, VersionThreeFileGetsSignaturesOnItsFirstWrite) {
  // Version 3 as the migration from 2 left it.
  MakeFile(std::string(kVersionTwoSchema) + R"sql(
ALTER TABLE updates ADD COLUMN sent INTEGER NOT NULL DEFAULT 0;
CREATE INDEX updates_unsent ON updates (started) WHERE sent = 0;
UPDATE schema_version SET version = 3;
INSERT INTO updates (id, started, host, port, file_path, outcome, duration_s, sent) VALUES
  ('11111111-1111-4111-8111-111111111111', '2026-12-20T10:00:00.000Z', 'st', 'COM1',
   '/fw/old.vkr', 'updated', 7, 1);
)sql");
  const auto old = RecordStore(Db(), RecordStore::Access::Read).Query({});
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].fileSignature, std::nullopt);

  auto signedUnit = Sample("2026-12-21T08:00:00.000Z", "COM2", "updated");
  signedUnit.file->signature = SignatureInfo{"3F7A09C2D15B8E46", false, "from 'the' maker"};
  auto unsignedUnit = Sample("2026-12-21T08:01:00.000Z", "COM2", "updated");
  unsignedUnit.file->path = "fw/../fw/b.vkr";
  unsignedUnit.file->unsignedAllowed = true;
  {
    RecordStore store(Db(), RecordStore::Access::Write);
    store.Add(signedUnit);
    store.Add(unsignedUnit);
  }
  RecordFilter unsent;
  unsent.unsentOnly = true;
  const RecordStore store(Db(), RecordStore::Access::Read);
  const auto rows = store.Query({});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].fileSignature, std::nullopt);
  EXPECT_FALSE(rows[0].fileUnsignedAllowed);
  EXPECT_EQ(rows[1].fileSignature, signedUnit.file->signature);
  EXPECT_FALSE(rows[1].fileUnsignedAllowed);
  EXPECT_EQ(rows[2].fileSignature, std::nullopt);
  EXPECT_TRUE(rows[2].fileUnsignedAllowed);
  EXPECT_EQ(rows[2].filePath, (fs::current_path() / "fw" / "b.vkr").string());
  EXPECT_EQ(store.Query(unsent).size(), 2u) << "the migration lost the sent marks";
}

// A station's workers open the file their station has just proved: their
// open commits nothing, so that 64 of them starting together do not wait for
// each other's proofs. A file not of this schema (a new one here) is still
// proved and made ready as by any writer.
TEST_F(Records, WorkerOpenOfAProvenFileCommitsNothing) {
  // SQLite's count of the file's commits, in its header.
  const auto commits = [this]() -> std::uint32_t {
    std::error_code ec;
    if (!fs::exists(Db(), ec)) return 0;
    const auto bytes = velkor::testing::ReadFileBytes(Db());
    if (bytes.size() < 28) return 0;
    return std::uint32_t{bytes[24]} << 24 | std::uint32_t{bytes[25]} << 16 |
           std::uint32_t{bytes[26]} << 8 | bytes[27];
  };
  struct Case {
    bool newFile;
    RecordStore::Access access;
    bool commitsAtOpen;
  };
  for (const Case c : {Case{false, RecordStore::Access::Write, true},
                       Case{false, RecordStore::Access::WriteProven, false},
                       Case{true, RecordStore::Access::WriteProven, true}}) {
    fs::remove(Db());
    if (!c.newFile) RecordStore(Db(), RecordStore::Access::Write);
    const std::uint32_t before = commits();
    RecordStore store(Db(), c.access);
    EXPECT_EQ(commits() != before, c.commitsAtOpen) << c.newFile;
    store.Add(Sample("2026-12-21T08:00:00.000Z", "COM1", "updated"));
    EXPECT_EQ(store.Query({}).size(), 1u);
  }
}

TEST_F(Records, UnusablePathsFailAtOpen) {
  fs::create_directory(dir_ / "folder");
  for (const fs::path& path :
       {dir_ / "missing" / "records.db", dir_ / "folder", fs::path("/proc/x.db")}) {
    EXPECT_THROW(RecordStore(path, RecordStore::Access::Write), RecordsError) << path;
  }
  // A file that is not a database says so instead of being overwritten.
  const fs::path junk = dir_ / "junk.db";
  std::FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("not a database, just text long enough to have a header\n", f);
  std::fclose(f);
  EXPECT_THROW(RecordStore(junk, RecordStore::Access::Write), RecordsError);
  EXPECT_THROW(RecordStore(junk, RecordStore::Access::Read), RecordsError);
}

// Another station holding the write lock: opening waits and goes on, an add
// gives up after the busy timeout with an error that says so, and works
// once the lock is gone.
TEST_F(Records, LockedDatabaseReportsBusy) {
  RecordStore store(Db(), RecordStore::Access::Write);
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // A station starting meanwhile is not refused: the lock is not for long.
  EXPECT_NO_THROW(RecordStore(Db(), RecordStore::Access::Write));
  try {
    store.Add(Sample("2026-12-21T08:00:00.000Z", "COM1", "updated"));
    ADD_FAILURE() << "the add did not notice the lock";
  } catch (const RecordsError& e) {
    EXPECT_TRUE(e.Busy()) << e.what();
  }
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  store.Add(Sample("2026-12-21T08:00:00.000Z", "COM1", "updated"));
  EXPECT_EQ(store.Query({}).size(), 1u);
}

// Writers that keep committing, one after the other, as a station's workers
// do when their units start or end together: a write waits for them past
// the busy timeout, since the file changes all the while.
TEST_F(Records, WriteWaitsForAQueueOfCommitsPastTheBusyTimeout) {
  RecordStore store(Db(), RecordStore::Access::Write);
  std::atomic<bool> holding{false};
  std::atomic<int> commits{0};
  std::thread queue([&] {
    sqlite3* other = nullptr;
    if (sqlite3_open(Db().c_str(), &other) != SQLITE_OK) return;
    sqlite3_busy_timeout(other, 10000);
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2600);
    // Back to back: the lock is free for a moment only between two.
    while (std::chrono::steady_clock::now() < end) {
      if (sqlite3_exec(other,
                       "BEGIN IMMEDIATE; CREATE TABLE IF NOT EXISTS queue (n);"
                       " INSERT INTO queue VALUES (1); COMMIT;",
                       nullptr, nullptr, nullptr) != SQLITE_OK) {
        sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
      }
      ++commits;
      holding = true;
    }
    sqlite3_close(other);
  });
  while (!holding) std::this_thread::yield();
  EXPECT_NO_THROW(store.Add(Sample("2026-12-21T08:00:00.000Z", "COM1", "updated")));
  queue.join();
  EXPECT_GT(commits, 10);
  EXPECT_EQ(store.Query({}).size(), 1u);
}

// A writer killed at any moment leaves whole rows only and a sound file.
TEST_F(Records, KilledWriterLeavesWholeRows) {
  { RecordStore store(Db(), RecordStore::Access::Write); }
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    RecordStore store(Db(), RecordStore::Access::Write);
    for (;;) store.Add(Sample("2026-12-21T08:00:00.000Z", "COM1", "updated"));
  }
  // Let it write a while, then kill it without warning.
  for (int i = 0; i < 200; ++i) {
    usleep(5000);
    if (i > 20 && fs::exists(Db().string() + "-journal")) break;
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);

  const RecordStore store(Db(), RecordStore::Access::Write);  // rolls back a hot journal
  const auto rows = store.Query({});
  EXPECT_GT(rows.size(), 0u);
  for (const auto& r : rows) {
    EXPECT_EQ(r.outcome, "updated");
    EXPECT_EQ(r.fileSha256, std::string(64, 'a'));
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "ok");
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

}  // namespace
}  // namespace velkor::cli
