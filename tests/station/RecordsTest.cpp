// The production records file: rows written whole, read back filtered, and
// printed for spreadsheets and scripts; the file refuses what it cannot do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "Records.hpp"
#include "velkor/testing/TempDir.hpp"

namespace velkor::cli {
namespace {

namespace fs = std::filesystem;

class Records : public ::testing::Test {
 protected:
  fs::path Db() const { return dir_ / "records.db"; }

  velkor::testing::TempDir temp_;
  const fs::path& dir_ = temp_.Path();
};

ProductionRecord Sample(const std::string& time, const std::string& port,
                        const std::string& outcome) {
  ProductionRecord r;
  r.timeUtc = time;
  r.host = "station-1";
  r.port = port;
  r.devicePath = "/dev/ttyUSB0";
  r.controllerCode = 128;
  r.family = 1;
  r.mcuCount = 2;
  r.fileName = "/fw/a,\"b\".vkr";  // a comma and quotes for the CSV
  r.fileSha256 = std::string(64, 'a');
  r.outcome = outcome;
  r.durationS = 12.34;
  return r;
}

std::string Captured(void (*print)(std::FILE*, const std::vector<ProductionRecord>&),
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
  EXPECT_EQ(all[0].fileName, "/fw/a,\"b\".vkr");
  EXPECT_DOUBLE_EQ(all[0].durationS, 12.34);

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
  auto r = Sample("2026-12-21T08:00:00.000Z", "COM2", "updated");
  r.usbSerial = "A12345";
  r.appVersion = "2.15";
  const std::string csv = Captured(PrintRecordsCsv, {r});
  EXPECT_EQ(csv,
            "time_utc,host,port,device_path,usb_serial,controller_code,family,mcu_count,"
            "app_version,file_name,file_sha256,outcome,duration_s\r\n"
            "2026-12-21T08:00:00.000Z,station-1,COM2,/dev/ttyUSB0,A12345,128,1,2,2.15,"
            "\"/fw/a,\"\"b\"\".vkr\"," +
                std::string(64, 'a') + ",updated,12.34\r\n");

  const auto object = nlohmann::json::parse(Captured(PrintRecordsJson, {r}));
  EXPECT_EQ(object["type"], "record");
  EXPECT_EQ(object["usb_serial"], "A12345");
  EXPECT_EQ(object["file_name"], "/fw/a,\"b\".vkr");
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
    auto r = Sample("2026-12-21T08:00:00.000Z", "COM2", "updated");
    r.fileName = c.name;
    const auto lines = Captured(PrintRecordsCsv, {r});
    EXPECT_NE(lines.find("," + c.field + "," + std::string(64, 'a') + ","), std::string::npos)
        << lines;
    EXPECT_EQ(nlohmann::json::parse(Captured(PrintRecordsJson, {r}))["file_name"], c.name);
  }
  // Every text column, not just the file name.
  auto r = Sample("2026-12-21T08:00:00.000Z", "=COM2", "updated");
  r.usbSerial = "-A1";
  const auto csv = Captured(PrintRecordsCsv, {r});
  EXPECT_NE(csv.find(",'=COM2,/dev/ttyUSB0,'-A1,"), std::string::npos) << csv;
}

// The table is for a terminal: a control character in a name is escaped.
TEST_F(Records, TableEscapesControlCharacters) {
  auto r = Sample("2026-12-21T08:00:00.000Z", "COM2", "updated");
  r.fileName = "/fw/a\x1b[2Jb\n.vkr";
  const std::string table = Captured(PrintRecordsTable, {r});
  EXPECT_EQ(table.find('\x1b'), std::string::npos) << table;
  EXPECT_NE(table.find("/fw/a\\x1B[2Jb\\x0A.vkr\n"), std::string::npos) << table;
}

// A unit's row is written before it is flashed and completed after; a row
// left started (the loader killed) reads back as interrupted, with the file
// and port it was started with.
TEST_F(Records, StartedRowIsCompletedOrReadsAsInterrupted) {
  RecordStore store(Db(), RecordStore::Access::Write);
  auto started = Sample("2026-12-21T08:00:00.000Z", "COM1", "");
  started.controllerCode.reset();
  const std::int64_t first = store.Start(started);
  const std::int64_t second = store.Start(Sample("2026-12-21T08:00:01.000Z", "COM2", ""));
  EXPECT_NE(first, second);
  EXPECT_TRUE(store.HasStartedRow("station-1", "COM1", "2026-12-21T08:00:00.000Z"));
  EXPECT_FALSE(store.HasStartedRow("station-1", "COM1", "2026-12-21T08:00:00.001Z"));
  EXPECT_FALSE(store.HasStartedRow("station-2", "COM1", "2026-12-21T08:00:00.000Z"));
  EXPECT_FALSE(store.HasStartedRow("station-1", "COM3", "2026-12-21T08:00:00.000Z"));

  auto done = Sample("2026-12-21T08:00:00.000Z", "COM1", "transfer_failed_checksum");
  done.durationS = 3.5;
  store.Complete(first, done);
  EXPECT_FALSE(store.HasStartedRow("station-1", "COM1", "2026-12-21T08:00:00.000Z"));

  const auto rows = store.Query({});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].outcome, "transfer_failed_checksum");
  EXPECT_EQ(rows[0].controllerCode, 128);
  EXPECT_DOUBLE_EQ(rows[0].durationS, 3.5);
  EXPECT_EQ(rows[1].outcome, "interrupted");
  EXPECT_EQ(rows[1].port, "COM2");
  EXPECT_EQ(rows[1].fileName, "/fw/a,\"b\".vkr");
  EXPECT_EQ(rows[1].fileSha256, std::string(64, 'a'));

  // A started row someone removed is not silently replaced by nothing.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(Db().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(db, "DELETE FROM updates WHERE outcome = 'started'", nullptr, nullptr, nullptr),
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

TEST_F(Records, ResultObjectBecomesARecord) {
  const auto result = nlohmann::ordered_json::parse(R"({
    "type":"result","schema_version":1,"command":"update","outcome":"updated","exit_status":0,
    "message":"Update Complete. Turn off power.","port":"COM7","device_path":"/dev/pts/3",
    "usb_serial":"FT1","line_rate":115200,"controller_code":4,"family":2,"mcu_count":2,
    "version":null,"file":{"path":"a.vkr","size":32768,"sha256":"ab12"},
    "started":"2026-12-21T03:04:05.123Z","duration_s":7.50049,"tool_version":"1.0.0"})");
  const ProductionRecord r = RecordFromResult(result, "7", "other.vkr");
  EXPECT_EQ(r.timeUtc, "2026-12-21T03:04:05.123Z");
  EXPECT_EQ(r.port, "COM7");
  EXPECT_EQ(r.usbSerial, "FT1");
  EXPECT_EQ(r.controllerCode, 4);
  EXPECT_EQ(r.family, 2);
  EXPECT_EQ(r.appVersion, std::nullopt);
  EXPECT_EQ(r.fileSha256, "ab12");
  EXPECT_EQ(r.outcome, "updated");
  EXPECT_DOUBLE_EQ(r.durationS, 7.5);
  EXPECT_FALSE(r.host.empty());

  EXPECT_EQ(r.fileName, "a.vkr");

  // A file that did not open leaves the result without port or file; the
  // row keeps the names the command line gave.
  const auto bare = nlohmann::ordered_json::parse(
      R"({"type":"result","outcome":"file_open_error","port":null,"file":null})");
  const ProductionRecord n = RecordFromResult(bare, "COM3", "/fw/missing.vkr");
  EXPECT_EQ(n.port, "COM3");
  EXPECT_EQ(n.fileName, "/fw/missing.vkr");
  EXPECT_EQ(n.fileSha256, std::nullopt);
  EXPECT_EQ(n.timeUtc.size(), 24u) << n.timeUtc;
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
  EXPECT_EQ(sqlite3_column_int(stmt, 1), 1);
  sqlite3_finalize(stmt);
  // A file from a newer release, whose table may have other columns, is
  // neither written nor read by this one, and the error gives both versions.
  ASSERT_EQ(sqlite3_exec(db,
                         "UPDATE schema_version SET version = 2;"
                         "DROP INDEX updates_time;"
                         "ALTER TABLE updates RENAME COLUMN time_utc TO started_utc;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  for (const auto access : {RecordStore::Access::Write, RecordStore::Access::Read}) {
    try {
      RecordStore store(Db(), access);
      ADD_FAILURE() << "a file of schema version 2 was opened";
    } catch (const RecordsError& e) {
      EXPECT_NE(std::string(e.what()).find("schema version 2"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("schema version 1"), std::string::npos) << e.what();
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
