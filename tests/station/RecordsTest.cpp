// The production records file: rows written whole, read back filtered, and
// printed for spreadsheets and scripts; the file refuses what it cannot do.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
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

TEST_F(Records, ResultObjectBecomesARecord) {
  const auto result = nlohmann::ordered_json::parse(R"({
    "type":"result","schema_version":1,"command":"update","outcome":"updated","exit_status":0,
    "message":"Update Complete. Turn off power.","port":"COM7","device_path":"/dev/pts/3",
    "usb_serial":"FT1","line_rate":115200,"controller_code":4,"family":2,"mcu_count":2,
    "version":null,"file":{"path":"a.vkr","size":32768,"sha256":"ab12"},
    "started":"2026-12-21T03:04:05.123Z","duration_s":7.50049,"tool_version":"1.0.0"})");
  const ProductionRecord r = RecordFromResult(result, "7");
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

  // A worker that found nothing names neither port nor file.
  const auto bare = nlohmann::ordered_json::parse(
      R"({"type":"result","outcome":"no_controller","port":null,"file":null})");
  const ProductionRecord n = RecordFromResult(bare, "COM3");
  EXPECT_EQ(n.port, "COM3");
  EXPECT_EQ(n.fileName, std::nullopt);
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
  // A file from a newer release is not written by this one.
  ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 2", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);
  EXPECT_THROW(RecordStore(Db(), RecordStore::Access::Write), RecordsError);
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
