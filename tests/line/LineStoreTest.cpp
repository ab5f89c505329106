#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>
#include <tuple>

#include "MuteServer.hpp"
#include "PgServer.hpp"
#include "Rows.hpp"
#include "velkor/line/LineStore.hpp"
#include "velkor/testing/Process.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::testing {
namespace {

using line::LineError;
using line::LineFilter;
using line::LineRow;
using line::LineStore;
using line::RedactServer;

TEST(RedactServer, HidesEveryPasswordAndKeepsTheRest) {
  const struct {
    const char* server;
    const char* shown;
  } cases[] = {
      {"postgresql://station:s3cret@db.line/records", "postgresql://station:***@db.line/records"},
      {"postgres://u:p%40ss@h:5432/d?sslmode=require", "postgres://u:***@h:5432/d?sslmode=require"},
      {"postgresql://u:@h/d", "postgresql://u:***@h/d"},
      {"postgresql://u@h/d", "postgresql://u@h/d"},
      {"postgresql://u:pw@h1:5432,h2:5433/d", "postgresql://u:***@h1:5432,h2:5433/d"},
      {"postgresql://u:pw@[::1]:5432/d", "postgresql://u:***@[::1]:5432/d"},
      // Characters a password should have had encoded.
      {"postgresql://u:p@ss@h/d", "postgresql://u:***@h/d"},
      {"postgresql://u:p/w@h/d", "postgresql://u:***@h/d"},
      {"postgresql://u:p?x@h/d", "postgresql://u:***@h/d"},
      {"postgresql://u:a:b@h/d", "postgresql://u:***@h/d"},
      {"postgresql://h/d?user=u&password=s3cret&sslmode=require",
       "postgresql://h/d?user=u&password=***&sslmode=require"},
      {"postgresql://h/d?password=s3cret", "postgresql://h/d?password=***"},
      {"postgresql://h/d?password=s3cret&user=u@line", "postgresql://h/d?password=***&user=u@line"},
      {"postgresql://h:5432/d?password=s3cret&user=u@line", "postgresql://h:***@line"},
      {"postgresql://u:pw@h/d?password=s3cret", "postgresql://u:***@h/d?password=***"},
      {"postgresql:///d?host=/run/postgresql&passfile=/etc/line.pass",
       "postgresql:///d?host=/run/postgresql&passfile=/etc/line.pass"},
      {"postgresql://h/d", "postgresql://h/d"},
      {"host=db user=u password=s3cret dbname=d", "host=db user=u password=*** dbname=d"},
      {"password = s3cret host=db", "password = *** host=db"},
      {"host=db password='s3 cr\\'et' dbname=d", "host=db password=*** dbname=d"},
      {"host=db password=s3\\ cret dbname=d", "host=db password=*** dbname=d"},
      {"password=", "password=***"},
      // Left unquoted, the rest of the password is not a keyword.
      {"host=db password=s3 cr et dbname=d", "host=db password=*** *** *** dbname=d"},
      {"host=db password='s3cret", "host=db password=***"},
      {"host=db passfile=/etc/line.pass dbname=d", "host=db passfile=/etc/line.pass dbname=d"},
      {"host=db", "host=db"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactServer(c.server), c.shown) << c.server;
}

// libpq leaves its connect_timeout to whoever connects without blocking.
TEST(LineStoreTimeout, ConnectTimeoutOfTheServerTextHolds) {
  const MuteServer mute;
  try {
    LineStore store(mute.Server() + " connect_timeout=2", std::chrono::seconds(60));
    FAIL() << "connected to a server that never answers";
  } catch (const LineError& e) {
    EXPECT_EQ(e.GetKind(), LineError::Kind::Connect);
    EXPECT_EQ(std::string(e.what()),
              "records server " + mute.Server() + " connect_timeout=2: no answer within 2 s");
  }
}

class LineStoreTest : public ::testing::Test {
 protected:
  std::string Server() const { return server_.Admin(database_); }
  std::string Count(const std::string& where = "true") const {
    return server_.Sql(database_, "SELECT count(*) FROM updates WHERE " + where);
  }

  PgServer server_;
  std::string database_ = server_.NewDatabase();
};

TEST_F(LineStoreTest, SchemaIsCreatedOnceAndReopened) {
  { LineStore store(Server()); }
  EXPECT_EQ(server_.Sql(database_, "SELECT string_agg(version::text, ',') FROM schema_version"),
            std::to_string(line::kLineSchemaVersion));
  {
    LineStore store(Server());
    EXPECT_TRUE(store.Add(MakeRow(1, 1)));
  }
  LineStore again(Server());
  EXPECT_EQ(server_.Sql(database_, "SELECT string_agg(version::text, ',') FROM schema_version"),
            std::to_string(line::kLineSchemaVersion));
  EXPECT_EQ(again.Query({}).size(), 1u);
}

TEST_F(LineStoreTest, NewerServerSchemaIsRefusedWithBothVersions) {
  { LineStore store(Server()); }
  server_.Sql(database_, "UPDATE schema_version SET version = 7");
  try {
    LineStore store(Server());
    FAIL() << "a newer schema was opened";
  } catch (const LineError& e) {
    EXPECT_EQ(e.GetKind(), LineError::Kind::NewerSchema);
    EXPECT_NE(std::string(e.what()).find("schema version 7, written by a newer velkor-loader; "
                                         "this one knows schema version " +
                                         std::to_string(line::kLineSchemaVersion)),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("records server " + Server() + ": "), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(server_.Sql(database_, "SELECT version FROM schema_version"), "7");
}

TEST_F(LineStoreTest, RowSentTwiceIsStoredOnceAndComesBackWhole) {
  LineStore store(Server());
  LineRow full = MakeRow(1, 7);
  LineRow bare = MakeRow(1, 8);
  bare.devicePath.reset();
  bare.usbSerial.reset();
  bare.controllerCode.reset();
  bare.family.reset();
  bare.mcuCount.reset();
  bare.version.reset();
  bare.filePath.reset();
  bare.fileSha256.reset();
  full.usbSerial = "A10K3'; DROP TABLE updates; --";
  full.fileSignatureKeyId = "3F7A09C2D15B8E46";
  full.fileSignatureTrusted = true;
  full.fileSignatureTrustedComment = "release 2.10 'line' build";
  full.fileUnsignedAllowed = true;
  EXPECT_TRUE(store.Add(full));
  EXPECT_TRUE(store.Add(bare));
  EXPECT_FALSE(store.Add(full));
  LineRow changed = full;
  changed.outcome = "updated twice";
  EXPECT_FALSE(store.Add(changed));
  EXPECT_EQ(store.Query({}), (std::vector<LineRow>{full, bare}));
}

// A database of the first schema, with a row of a station of that time:
// the first store to connect migrates it, and the row reads back under
// the local file's names, unsigned.
TEST_F(LineStoreTest, VersionOneServerIsMigratedKeepingItsRows) {
  server_.Sql(database_, R"sql(
CREATE TABLE schema_version (version integer NOT NULL);
CREATE TABLE updates (
  id uuid PRIMARY KEY, station text NOT NULL, time_utc timestamptz NOT NULL, port text NOT NULL,
  device_path text, usb_serial text, controller_code integer, family integer, mcu_count integer,
  app_version text, file_name text, file_sha256 text, outcome text NOT NULL,
  duration_s double precision NOT NULL, received_utc timestamptz NOT NULL DEFAULT now());
CREATE INDEX updates_time ON updates (time_utc);
CREATE INDEX updates_station_time ON updates (station, time_utc);
INSERT INTO schema_version (version) VALUES (1);
INSERT INTO updates (id, station, time_utc, port, app_version, file_name, outcome, duration_s)
  VALUES ('00000009-0000-4000-8000-000000000001', 'bench-1', '2026-11-30T08:00:00.250Z', 'COM4',
          '2.07', '/fw/old.vkr', 'updated', 9.5);
)sql");
  LineStore store(Server());
  EXPECT_EQ(server_.Sql(database_, "SELECT string_agg(version::text, ',') FROM schema_version"),
            std::to_string(line::kLineSchemaVersion));
  LineRow old;
  old.id = "00000009-0000-4000-8000-000000000001";
  old.host = "bench-1";
  old.started = "2026-11-30T08:00:00.250Z";
  old.port = "COM4";
  old.version = "2.07";
  old.filePath = "/fw/old.vkr";
  old.outcome = "updated";
  old.durationS = 9.5;
  const LineRow added = MakeRow(1, 1);
  EXPECT_TRUE(store.Add(added));
  EXPECT_EQ(store.Query({}), (std::vector<LineRow>{old, added}));
  EXPECT_EQ(server_.Sql(database_,
                        "SELECT count(*) FROM updates WHERE host = 'bench-1'"
                        " AND started < '2026-12-01' AND file_path = '/fw/old.vkr'"),
            "1");
}

TEST_F(LineStoreTest, QueryFiltersBySinceStationAndPort) {
  LineStore store(Server());
  std::vector<LineRow> rows;
  for (int station = 1; station <= 2; ++station) {
    for (int serial = 0; serial < 6; ++serial) {
      rows.push_back(MakeRow(station, serial * 3600 * 2));  // a unit every other day
      store.Add(rows.back());
    }
  }
  const auto ids = [&](const LineFilter& filter) {
    std::multiset<std::string> out;
    for (const LineRow& row : store.Query(filter)) out.insert(row.id);
    return out;
  };
  const auto expected = [&](const std::function<bool(const LineRow&)>& keep) {
    std::multiset<std::string> out;
    for (const LineRow& row : rows) {
      if (keep(row)) out.insert(row.id);
    }
    return out;
  };
  EXPECT_EQ(ids({"2026-12-05", {}, {}}),
            expected([](const LineRow& r) { return r.started >= "2026-12-05"; }));
  EXPECT_EQ(ids({"2026-12-05T10:00:00.001", {}, {}}),
            expected([](const LineRow& r) { return r.started > "2026-12-05T10:00:00.000Z"; }));
  EXPECT_EQ(ids({{}, "station-2", {}}),
            expected([](const LineRow& r) { return r.host == "station-2"; }));
  EXPECT_EQ(ids({{}, {}, "COM3"}), expected([](const LineRow& r) { return r.port == "COM3"; }));
  EXPECT_EQ(ids({{}, {}, "/dev/ttyUSB1"}),
            expected([](const LineRow& r) { return r.devicePath == "/dev/ttyUSB1"; }));
  EXPECT_EQ(ids({"2026-12-03", "station-1", "COM3"}), expected([](const LineRow& r) {
              return r.started >= "2026-12-03" && r.host == "station-1" && r.port == "COM3";
            }));
  EXPECT_TRUE(ids({{}, "station-1' OR 'x'='x", {}}).empty());
  EXPECT_EQ(ids({}).size(), rows.size());
}

// Rows read a page at a time come each once and in order (by start, then
// by id among units that started together, whichever page they fall on),
// with the filter on every page; a page as long as what is left ends the
// reading with an empty page.
TEST_F(LineStoreTest, PagesOfRowsComeEachOnceInOrder) {
  LineStore store(Server());
  std::vector<LineRow> rows;
  for (int station = 1; station <= 3; ++station) {
    for (int serial = 0; serial < 7; ++serial) {
      rows.push_back(MakeRow(station, serial * 3600));
      // Two stations' units start at the same moment.
      if (station == 3) rows.back().started = rows[static_cast<std::size_t>(serial)].started;
      store.Add(rows.back());
    }
  }
  std::sort(rows.begin(), rows.end(), [](const LineRow& a, const LineRow& b) {
    return std::tie(a.started, a.id) < std::tie(b.started, b.id);
  });
  const auto paged = [&](const LineFilter& filter, std::size_t page) {
    std::vector<std::string> ids;
    store.Each(
        filter, [&](const LineRow& row) { ids.push_back(row.id); }, page);
    return ids;
  };
  const auto expected = [&](const std::function<bool(const LineRow&)>& keep) {
    std::vector<std::string> ids;
    for (const LineRow& row : rows) {
      if (keep(row)) ids.push_back(row.id);
    }
    return ids;
  };
  const auto all = expected([](const LineRow&) { return true; });
  for (const std::size_t page : {1u, 2u, 3u, 7u, 21u, 100u}) {
    EXPECT_EQ(paged({}, page), all) << "pages of " << page;
  }
  EXPECT_EQ(paged({"2026-12-03", "station-3", {}}, 2), expected([](const LineRow& r) {
              return r.started >= "2026-12-03" && r.host == "station-3";
            }));
}

// Two stations starting together against a new database: the schema is
// made once, each station's rows are there once, and so are the rows both
// sent.
TEST_F(LineStoreTest, TwoProcessesWritingAtOnceStoreEveryRowOnce) {
  const std::vector<std::string> env = CurrentEnvironment();
  Process a({VELKOR_LINE_WRITER, Server(), "1", "300", "200"}, env);
  Process b({VELKOR_LINE_WRITER, Server(), "2", "300", "200"}, env);
  const auto stored = [](Process& p) {
    const auto line = p.ReadLine(std::chrono::seconds(60));
    EXPECT_EQ(p.Wait(std::chrono::seconds(10)), 0);
    return line ? std::stoi(*line) : -1;
  };
  EXPECT_EQ(stored(a) + stored(b), 800);
  EXPECT_EQ(Count(), "800");
  EXPECT_EQ(server_.Sql(database_, "SELECT count(DISTINCT id) FROM updates"), "800");
  for (const char* station : {"station-0", "station-1", "station-2"}) {
    EXPECT_EQ(Count("host = '" + std::string(station) + "'"),
              station == std::string("station-0") ? "200" : "300")
        << station;
  }
}

// A station that connects while another holds the schema's lock (one making
// the schema just now) waits for it before it looks at the schema. The lock
// is the one every station of every version takes.
TEST_F(LineStoreTest, SchemaIsMadeUnderTheLineLock) {
  const PgSession other(server_, database_);
  other.Sql("SELECT pg_advisory_lock(7364021555)");
  std::atomic<bool> opened{false};
  std::string error;
  std::thread station([&] {
    try {
      LineStore store(Server());
    } catch (const LineError& e) {
      error = e.what();
    }
    opened = true;
  });
  const bool waits = WaitUntil(
      [&] {
        return opened || other.Sql(
                             "SELECT count(*) FROM pg_locks"
                             " WHERE locktype = 'advisory' AND NOT granted") == "1";
      },
      std::chrono::seconds(30));
  EXPECT_FALSE(opened) << "the schema was looked at under another station's lock";
  EXPECT_TRUE(waits);
  EXPECT_EQ(server_.Sql(database_, "SELECT to_regclass('schema_version') IS NULL"), "t");
  other.Sql("SELECT pg_advisory_unlock(7364021555)");
  station.join();
  EXPECT_EQ(error, "");
  EXPECT_EQ(server_.Sql(database_, "SELECT string_agg(version::text, ',') FROM schema_version"),
            std::to_string(line::kLineSchemaVersion));
}

class ServerErrorTest : public LineStoreTest {
 protected:
  std::string Host() const { return server_.Dir().string(); }
};

TEST_F(ServerErrorTest, ErrorNamesTheServerWithoutPasswordAndGivesLibpqReason) {
  const std::string uriWrong =
      "postgresql://station:Wrong-Pass-3@/" + database_ + "?host=" + Host();
  const std::string keywordsUnknown =
      "host=" + Host() + " dbname=nosuch user=station password=" + PgServer::kStationPassword;
  const std::string badEncoding = "postgresql://station:se%zzcret@/" + database_;
  const struct {
    std::string server;
    std::string shown;
    std::string reason;
    std::string secret;
  } cases[] = {
      {uriWrong, "postgresql://station:***@/" + database_ + "?host=" + Host(),
       "password authentication failed for user \"station\"", "Wrong-Pass-3"},
      {keywordsUnknown, "host=" + Host() + " dbname=nosuch user=station password=***",
       "database \"nosuch\" does not exist", PgServer::kStationPassword},
      {badEncoding, "postgresql://station:***@/" + database_, "invalid percent-encoded token",
       "zzcret"},
  };
  for (const auto& c : cases) {
    try {
      LineStore store(c.server);
      ADD_FAILURE() << "connected to " << c.server;
    } catch (const LineError& e) {
      const std::string text = e.what();
      EXPECT_EQ(e.GetKind(), LineError::Kind::Connect) << text;
      EXPECT_TRUE(text.starts_with("records server " + c.shown + ": ")) << text;
      EXPECT_NE(text.find(c.reason), std::string::npos) << text;
      EXPECT_EQ(text.find(c.secret), std::string::npos) << text;
    }
  }
}

// Nothing of the program's own: libpq finds the password in PGPASSFILE.
TEST_F(ServerErrorTest, PasswordFromThePasswordFile) {
  const std::string passfile = (server_.Dir() / "line.pass").string();
  std::ofstream(passfile) << "*:*:" << database_ << ":station:" << PgServer::kStationPassword
                          << "\n";
  ASSERT_EQ(chmod(passfile.c_str(), 0600), 0);
  const std::string server = "postgresql://station@/" + database_ + "?host=" + Host();
  EXPECT_THROW(LineStore{server}, LineError);
  ASSERT_EQ(setenv("PGPASSFILE", passfile.c_str(), 1), 0);
  LineStore store(server);
  EXPECT_TRUE(store.Add(MakeRow(1, 1)));
  unsetenv("PGPASSFILE");
}

}  // namespace
}  // namespace velkor::testing
