// The SQLite of the Windows build, compiled from Debian's source package: the
// version Debian ships, and a row written to a file and read back after the
// file was closed, under a name that is not ASCII (SQLite takes UTF-8 names
// and must hand Windows the same file).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

// The upstream part of a Debian version: no epoch, no Debian revision.
std::string UpstreamOf(std::string debian) {
  if (const auto colon = debian.find(':'); colon != std::string::npos) debian.erase(0, colon + 1);
  if (const auto dash = debian.rfind('-'); dash != std::string::npos) debian.erase(dash);
  return debian;
}

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("velkor-sqlite-" + std::to_string(testing::UnitTest::GetInstance()->random_seed()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One connection, closed on every way out of a test.
class Db {
 public:
  explicit Db(const std::filesystem::path& file) {
    const std::u8string name = file.u8string();
    status_ = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &db_,
                              SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~Db() { sqlite3_close(db_); }
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  int status() const { return status_; }
  std::string Error() const { return sqlite3_errmsg(db_); }
  int Exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); }
  sqlite3* get() const { return db_; }

 private:
  sqlite3* db_ = nullptr;
  int status_ = SQLITE_ERROR;
};

TEST(DebianSqlite, IsTheVersionOfDebiansSource) {
  EXPECT_EQ(sqlite3_libversion(), UpstreamOf(VELKOR_SQLITE_DEBIAN_VERSION));
  EXPECT_STREQ(sqlite3_libversion(), SQLITE_VERSION);
  EXPECT_EQ(sqlite3_threadsafe(), 1);
}

TEST(DebianSqlite, RowWrittenToAFileIsReadBackAfterClosing) {
  const TempDir dir;
  const std::filesystem::path file = dir.path() / u8"records-\u00e9\u4e2d.sqlite";
  {
    Db db(file);
    ASSERT_EQ(db.status(), SQLITE_OK) << db.Error();
    ASSERT_EQ(db.Exec("CREATE TABLE units (port TEXT, outcome TEXT, bytes INTEGER)"), SQLITE_OK)
        << db.Error();
    ASSERT_EQ(db.Exec("INSERT INTO units VALUES ('COM7', 'updated', 32768)"), SQLITE_OK)
        << db.Error();
  }
  ASSERT_TRUE(std::filesystem::is_regular_file(file));
  EXPECT_GT(std::filesystem::file_size(file), 0u);

  Db db(file);
  ASSERT_EQ(db.status(), SQLITE_OK) << db.Error();
  sqlite3_stmt* row = nullptr;
  ASSERT_EQ(
      sqlite3_prepare_v2(db.get(), "SELECT port, outcome, bytes FROM units", -1, &row, nullptr),
      SQLITE_OK)
      << db.Error();
  ASSERT_EQ(sqlite3_step(row), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(row, 0)), "COM7");
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(row, 1)), "updated");
  EXPECT_EQ(sqlite3_column_int64(row, 2), 32768);
  EXPECT_EQ(sqlite3_step(row), SQLITE_DONE);
  sqlite3_finalize(row);
}

}  // namespace
