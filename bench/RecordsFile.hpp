// A station's records file of many rows, made fast (one transaction,
// unsynced until the end), for the benchmarks of the records and the line.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "Records.hpp"

namespace velkor::bench {

namespace fs = std::filesystem;

// The rows span a year, the last day ending now-ish: "2026-12-31".
inline constexpr int kDays = 365;
inline constexpr const char* kFirstDay = "2026-01-01";
inline constexpr const char* kLastDay = "2026-12-31";

inline void Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string reason = error != nullptr ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(reason);
  }
}

// The version before kRecordsSchemaVersion, as its velkor-loader wrote it.
static_assert(production::kRecordsSchemaVersion == 4,
              "the previous schema below is version 3: make it the one before the new version");
inline constexpr const char* kPreviousSchema = R"sql(
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (3);
CREATE TABLE updates (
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
  sent INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX updates_started ON updates (started);
CREATE INDEX updates_unsent ON updates (started) WHERE sent = 0;
)sql";

// `rows` rows of a 64-port station spread evenly over the year, one in
// fifty failed, in time order as a station writes them; in a file of the
// current schema (which must exist) or a new one of the previous schema.
// `sent`: all are on the line's server, else none.
inline void Fill(const fs::path& path, long rows, bool current, bool sent) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.string().c_str(), &db) != SQLITE_OK) throw std::runtime_error("open");
  try {
    if (!current) Exec(db, kPreviousSchema);
    Exec(db, "PRAGMA synchronous = OFF; BEGIN;");
    const std::string sql = std::string(
                                "INSERT INTO updates (id, started, host, port, device_path, "
                                "usb_serial, controller_code, family, mcu_count, version, "
                                "file_path, file_sha256, outcome, message, duration_s") +
                            ", sent" +
                            ") VALUES (?1, strftime('%Y-%m-%dT%H:%M:%fZ', ?2, 'unixepoch'),"
                            " 'bench-station', ?3, ?4, ?5, 2, 2, 1, NULL, "
                            "'/srv/firmware/code2-v2.17.vkr', "
                            "'9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08',"
                            " ?6, ?7, 11.2" +
                            (sent ? ", 1" : ", 0") + ");";
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &insert, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
    // 2026-01-01T00:00:00Z.
    const double first = 1767225600;
    const double step = kDays * 86400.0 / static_cast<double>(rows);
    for (long i = 0; i < rows; ++i) {
      const int port = static_cast<int>(i % 64) + 1;
      const bool failed = i % 50 == 0;
      const std::string id = production::NewUuid();
      const std::string com = "COM" + std::to_string(port);
      const std::string device = "/dev/ttyUSB" + std::to_string(port - 1);
      const std::string serial = "A5" + std::to_string(100000 + port);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 2, first + static_cast<double>(i) * step);
      sqlite3_bind_text(insert, 3, com.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, device.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 5, serial.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 6, failed ? "transfer_failed_checksum" : "updated", -1,
                        SQLITE_STATIC);
      if (failed) {
        sqlite3_bind_text(insert, 7,
                          "Firmware update failed. Cycle power to motor controller and try again!",
                          -1, SQLITE_STATIC);
      } else {
        sqlite3_bind_text(insert, 7, "Update Complete. Turn off power.", -1, SQLITE_STATIC);
      }
      if (sqlite3_step(insert) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    Exec(db, "COMMIT;");
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  sqlite3_close(db);
  // Written unsynced for speed: on the disk before anything is timed, or
  // the first commit timed would write it all.
  const int fd = open(path.string().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || fsync(fd) != 0) throw std::runtime_error("fsync " + path.string());
  close(fd);
}

}  // namespace velkor::bench
