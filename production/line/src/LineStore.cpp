/*
 * Stores a production line's update records in PostgreSQL over one libpq connection, which it
 * drives without blocking. The constructor loads libpq, connects, and then either brings the
 * schema up to date or only checks its version; after that, rows go in through Add and AddAll and
 * come out through Each, Query and Select. SQL statements pass through Exec, which sends, waits on
 * the socket against a deadline and reads the results to their end before the next statement can
 * start. Waits end in SocketReady, where an interrupt can cut them short, and errors leave through
 * Fail as a LineError.
 */
#include "velkor/line/LineStore.hpp"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <memory>
#include <regex>
#include <utility>

#include "Pq.hpp"
#include "SocketWait.hpp"

namespace velkor::line {

namespace {

using Clock = std::chrono::steady_clock;

// libpq's calls, once a store's constructor has loaded them: every other
// use comes after that.
const Pq& Api() {
  std::string why;
  return *LoadPq(why);
}

// Each step brings the schema from the version before it to its own; the
// last step's version is kLineSchemaVersion.
constexpr const char* kMigrations[] = {
    R"sql(
CREATE TABLE schema_version (version integer NOT NULL);
CREATE TABLE updates (
  id uuid PRIMARY KEY,
  station text NOT NULL,
  time_utc timestamptz NOT NULL,
  port text NOT NULL,
  device_path text,
  usb_serial text,
  controller_code integer,
  family integer,
  mcu_count integer,
  app_version text,
  file_name text,
  file_sha256 text,
  outcome text NOT NULL,
  duration_s double precision NOT NULL,
  received_utc timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX updates_time ON updates (time_utc);
CREATE INDEX updates_station_time ON updates (station, time_utc);
INSERT INTO schema_version (version) VALUES (1);
)sql",
    // The local file's names for the same facts, and the firmware file's
    // signature (rows of version 1 have none).
    R"sql(
ALTER TABLE updates RENAME COLUMN time_utc TO started;
ALTER TABLE updates RENAME COLUMN app_version TO version;
ALTER TABLE updates RENAME COLUMN file_name TO file_path;
ALTER TABLE updates RENAME COLUMN station TO host;
ALTER INDEX updates_time RENAME TO updates_started;
ALTER INDEX updates_station_time RENAME TO updates_host_started;
ALTER TABLE updates ADD COLUMN file_signature_key_id text;
ALTER TABLE updates ADD COLUMN file_signature_trusted boolean;
ALTER TABLE updates ADD COLUMN file_signature_trusted_comment text;
ALTER TABLE updates ADD COLUMN file_unsigned_allowed boolean NOT NULL DEFAULT false;
UPDATE schema_version SET version = 2;
)sql",
    // The line's views. The counts come from line_hourly, kept by
    // statement triggers, so that a page or a BI tool adds up at most a row
    // per hour, host, outcome and file instead of every unit.
    R"sql(
CREATE TABLE line_hourly (
  hour timestamptz NOT NULL,
  host text NOT NULL,
  outcome text NOT NULL,
  file_sha256 text NOT NULL,  -- '' for none, so that it can be in the key
  file_path text NOT NULL,
  file_signature_key_id text NOT NULL,
  units bigint NOT NULL,
  PRIMARY KEY (hour, host, outcome, file_sha256, file_path, file_signature_key_id)
);
CREATE FUNCTION line_hourly_count() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP IN ('UPDATE', 'DELETE') THEN
    UPDATE line_hourly h SET units = h.units - o.units
    FROM (SELECT date_trunc('hour', started AT TIME ZONE 'UTC') AT TIME ZONE 'UTC' AS hour,
                 host, outcome, coalesce(file_sha256, '') AS file_sha256,
                 coalesce(file_path, '') AS file_path,
                 coalesce(file_signature_key_id, '') AS file_signature_key_id, count(*) AS units
          FROM old_rows GROUP BY 1, 2, 3, 4, 5, 6) o
    WHERE (h.hour, h.host, h.outcome, h.file_sha256, h.file_path, h.file_signature_key_id)
        = (o.hour, o.host, o.outcome, o.file_sha256, o.file_path, o.file_signature_key_id);
    DELETE FROM line_hourly WHERE units <= 0;
  END IF;
  IF TG_OP IN ('UPDATE', 'INSERT') THEN
    INSERT INTO line_hourly
    SELECT date_trunc('hour', started AT TIME ZONE 'UTC') AT TIME ZONE 'UTC',
           host, outcome, coalesce(file_sha256, ''), coalesce(file_path, ''),
           coalesce(file_signature_key_id, ''), count(*)
    FROM new_rows GROUP BY 1, 2, 3, 4, 5, 6
    ON CONFLICT (hour, host, outcome, file_sha256, file_path, file_signature_key_id)
    DO UPDATE SET units = line_hourly.units + EXCLUDED.units;
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER line_hourly_insert AFTER INSERT ON updates REFERENCING NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION line_hourly_count();
CREATE TRIGGER line_hourly_update AFTER UPDATE ON updates
  REFERENCING OLD TABLE AS old_rows NEW TABLE AS new_rows
  FOR EACH STATEMENT EXECUTE FUNCTION line_hourly_count();
CREATE TRIGGER line_hourly_delete AFTER DELETE ON updates REFERENCING OLD TABLE AS old_rows
  FOR EACH STATEMENT EXECUTE FUNCTION line_hourly_count();
CREATE FUNCTION line_hourly_clear() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  TRUNCATE line_hourly;
  RETURN NULL;
END $$;
CREATE TRIGGER line_hourly_truncate AFTER TRUNCATE ON updates
  FOR EACH STATEMENT EXECUTE FUNCTION line_hourly_clear();
INSERT INTO line_hourly
SELECT date_trunc('hour', started AT TIME ZONE 'UTC') AT TIME ZONE 'UTC',
       host, outcome, coalesce(file_sha256, ''), coalesce(file_path, ''),
       coalesce(file_signature_key_id, ''), count(*)
FROM updates GROUP BY 1, 2, 3, 4, 5, 6;

-- The searches' other columns.
CREATE INDEX updates_usb_serial ON updates (usb_serial);
CREATE INDEX updates_file_time ON updates (file_sha256, started);
CREATE INDEX updates_outcome_time ON updates (outcome, started);

CREATE VIEW line_units AS
SELECT id, host, started, port, device_path, usb_serial, controller_code, family, mcu_count,
       version, file_path, file_sha256, file_signature_key_id, file_signature_trusted,
       file_signature_trusted_comment, file_unsigned_allowed, outcome, duration_s, received_utc
FROM updates;
CREATE VIEW line_units_per_hour AS
SELECT hour, host, outcome, sum(units)::bigint AS units
FROM line_hourly GROUP BY hour, host, outcome;
CREATE VIEW line_failures_by_reason AS
SELECT hour, host, outcome AS reason, sum(units)::bigint AS units
FROM line_hourly WHERE outcome <> 'updated' GROUP BY hour, host, outcome;
CREATE VIEW line_units_per_file AS
SELECT hour, host, nullif(file_sha256, '') AS file_sha256, nullif(file_path, '') AS file_path,
       nullif(file_signature_key_id, '') AS file_signature_key_id, sum(units)::bigint AS units,
       coalesce(sum(units) FILTER (WHERE outcome = 'updated'), 0)::bigint AS updated
FROM line_hourly GROUP BY hour, host, file_sha256, file_path, file_signature_key_id;
UPDATE schema_version SET version = 3;
)sql",
};
// Entry i takes a schema of version i to i + 1, which lets Migrate start at the index equal to the
// version it finds: a database at version 1 runs entries 1 and 2. A step added without raising
// kLineSchemaVersion stops the build here.
static_assert(std::size(kMigrations) == kLineSchemaVersion);

// Taken for the length of the migrating transaction, so that stations
// starting together against a new database create its schema once.
constexpr const char* kMigrationLock = "SELECT pg_advisory_xact_lock(7364021555)";

// The placeholders follow the order of the list in Add, so the two change together. A row whose id
// is already stored is left as it was, and since nothing is inserted, the insert trigger finds no
// new rows and line_hourly does not count the unit twice.
constexpr const char* kInsert =
    "INSERT INTO updates (id, host, started, port, device_path, usb_serial,"
    " controller_code, family, mcu_count, version, file_path, file_sha256, outcome,"
    " duration_s, file_signature_key_id, file_signature_trusted, file_signature_trusted_comment,"
    " file_unsigned_allowed) VALUES ($1::uuid, $2, $3::timestamptz, $4, $5, $6, $7::integer,"
    " $8::integer, $9::integer, $10, $11, $12, $13, $14::double precision, $15, $16::boolean,"
    " $17, $18::boolean) ON CONFLICT (id) DO NOTHING";

// Read through a cursor, a page at a time.
constexpr const char* kSelect =
    "DECLARE line_rows NO SCROLL CURSOR FOR SELECT id::text, host,"
    " to_char(started AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'), port,"
    " device_path, usb_serial, controller_code, family, mcu_count, version, file_path,"
    " file_sha256, outcome, duration_s, file_signature_key_id, file_signature_trusted,"
    " file_signature_trusted_comment, file_unsigned_allowed FROM updates"
    " WHERE ($1::timestamp IS NULL OR started >= ($1::timestamp AT TIME ZONE 'UTC'))"
    " AND ($2::text IS NULL OR host = $2)"
    " AND ($3::text IS NULL OR port = $3 OR device_path = $3)"
    " ORDER BY started, id";

// libpq's message as one line, for an error line: its continuation lines
// ("\n\tIs the server running ...?", "\nHINT: ...") joined with "; ".
std::string Trimmed(const char* text) {
  // A std::string cannot be built from a null pointer, so null becomes empty text.
  std::string out = text == nullptr ? "" : text;
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  // With the trailing space gone, some other character follows each newline, so next is always
  // found and each pass removes at least one newline. In "failed\n\tIs it up?" nl and end are 6
  // and next is 8, which gives "failed; Is it up?".
  for (std::size_t nl; (nl = out.find('\n')) != std::string::npos;) {
    const std::size_t next = out.find_first_not_of(" \t\r\n", nl);
    std::size_t end = nl;
    while (end > 0 && std::isspace(static_cast<unsigned char>(out[end - 1]))) --end;
    out.replace(end, next - end, "; ");
  }
  return out;
}

// An empty optional stays empty, which Exec sends as NULL; the text of the other two values is
// cast to boolean in kInsert.
std::optional<std::string> Boolean(const std::optional<bool>& value) {
  if (!value) return std::nullopt;
  return *value ? "true" : "false";
}

// Exec decides by this SQLSTATE and not by the message, whose wording can change with the server's
// language.
constexpr const char* kInsufficientPrivilege = "42501";

// The server's "permission denied for view line_units" as what to grant.
std::string MissingGrant(const std::string& message, const std::string& role) {
  // The role is read in CheckVersion only, so a store opened for writing gets here with an empty
  // one.
  const std::string to = role.empty() ? "the role" : "role " + role;
  std::smatch found;
  // This fits the server's English wording for three kinds of object; any other message falls
  // through to the last line and is passed on whole. The name ends at a space or at the ";" with
  // which Trimmed joins lines.
  if (std::regex_search(message, found,
                        std::regex("permission denied for (table|view|schema) ([^ ;]+)"))) {
    // A schema takes a different privilege from a table or view. For role viewer and "permission
    // denied for schema plant", the advice is "GRANT USAGE ON SCHEMA plant TO viewer", with the
    // server's message after it in brackets.
    const std::string grant = found[1] == "schema" ? "USAGE ON SCHEMA " : "SELECT ON ";
    return to + " may not read " + found[2].str() + ": GRANT " + grant + found[2].str() + " TO " +
           (role.empty() ? "ROLE" : role) + " (" + message + ")";
  }
  return to + ": " + message;
}

std::optional<std::string> Decimal(const std::optional<int>& value) {
  if (!value) return std::nullopt;
  return std::to_string(*value);
}

// Writes the shortest text that reads back as the same double, with a point whatever the locale,
// so the server's cast gets the exact value. No terminating zero is written, hence the end
// pointer.
std::string Decimal(double value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value).ptr;
  return std::string(text, end);
}

// "2 s" or "250 ms".
std::string Duration(std::chrono::milliseconds limit) {
  // 2000 ms gives "2 s", while 1500 ms stays "1500 ms" so that no part of the limit is lost.
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// connect_timeout of the text or PGCONNECT_TIMEOUT, which libpq only
// applies when it connects by itself: whole seconds, at least 2; 0 or none
// leaves the store's own.
std::optional<std::chrono::milliseconds> ConnectTimeout(PGconn* conn) {
  // The array belongs to libpq and is freed by its own function on each way out.
  const std::unique_ptr<PQconninfoOption, decltype(Pq::PQconninfoFree)> options(
      Api().PQconninfo(conn), Api().PQconninfoFree);
  // The array ends with an entry whose keyword is null.
  for (const PQconninfoOption* o = options.get(); o != nullptr && o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "connect_timeout") != 0 || o->val == nullptr) continue;
    int seconds = 0;
    std::from_chars(o->val, o->val + std::strlen(o->val), seconds);
    // Text that is not a number leaves seconds at 0 and so, like a negative value, falls back to
    // the caller's timeout. A value of 1 is raised to 2, and 10 stays 10.
    if (seconds > 0) return std::chrono::seconds(std::max(seconds, 2));
  }
  return std::nullopt;
}

}  // namespace

// Owns one PGresult and clears it on every way out, exceptions included. An empty or moved-from
// Result holds null, which PQclear accepts.
class LineStore::Result {
 public:
  explicit Result(PGresult* result = nullptr) : result_(result) {}
  Result(Result&& other) noexcept : result_(std::exchange(other.result_, nullptr)) {}
  // Swapping hands the old result to the other object, whose destructor clears it. In Exec that is
  // the loop's local variable, so a replaced result is freed at the end of the same pass.
  Result& operator=(Result&& other) noexcept {
    std::swap(result_, other.result_);
    return *this;
  }
  ~Result() { Api().PQclear(result_); }

  PGresult* Get() const { return result_; }
  int Rows() const { return Api().PQntuples(result_); }
  // NULL is tested first because PQgetvalue returns an empty string for it, which would look like
  // real empty text. The returned string is a copy and outlives the result.
  std::optional<std::string> Text(int row, int column) const {
    if (Api().PQgetisnull(result_, row, column)) return std::nullopt;
    return std::string(Api().PQgetvalue(result_, row, column));
  }
  // Only NULL gives an empty optional; text that does not start with a number gives 0.
  std::optional<int> Int(int row, int column) const {
    const auto text = Text(row, column);
    if (!text) return std::nullopt;
    int value = 0;
    std::from_chars(text->data(), text->data() + text->size(), value);
    return value;
  }

 private:
  PGresult* result_;
};

LineStore::LineStore(std::string server, std::chrono::milliseconds timeout,
                     const LineInterrupt* interrupt, Access access)
    : shown_(RedactServer(server)), timeout_(timeout), interrupt_(interrupt) {
  std::string why;
  // This stays outside the try block because the handler calls Api(), which needs libpq to be
  // loaded.
  if (LoadPq(why) == nullptr) Fail(LineError::Kind::Connect, why);
  try {
    Connect(server);
    if (access == Access::Write) {
      Migrate();
    } else {
      CheckVersion();
    }
  } catch (...) {
    // The destructor does not run for an object whose constructor threw, so without this a refused
    // schema or a failed login would leave the connection open.
    Api().PQfinish(conn_);
    throw;
  }
}

LineStore::~LineStore() { Api().PQfinish(conn_); }

// Always throws, so no code after a call to it runs. The message carries the redacted server text,
// not the connection string itself.
void LineStore::Fail(LineError::Kind kind, const std::string& reason) const {
  throw LineError(kind, "records server " + shown_ + ": " + reason);
}

void LineStore::Connect(const std::string& server) {
  char* parseError = nullptr;
  // Parsed only to report a malformed text before connecting; the options are freed unused and
  // PQconnectStart reads the text again.
  PQconninfoOption* options = Api().PQconninfoParse(server.c_str(), &parseError);
  if (options == nullptr) {
    std::string reason = Trimmed(parseError != nullptr ? parseError : "out of memory");
    // Trimmed has already copied the message, so it can be freed here; a null pointer is accepted.
    Api().PQfreemem(parseError);
    // libpq quotes the part it could not read, which may be a password's.
    if (shown_ != server) reason = std::regex_replace(reason, std::regex("\"[^\"]*\""), "\"***\"");
    Fail(LineError::Kind::Connect, reason);
  }
  Api().PQconninfoFree(options);

  conn_ = Api().PQconnectStart(server.c_str());
  if (conn_ == nullptr) Fail(LineError::Kind::Connect, "out of memory");
  // Read from the connection object, so a value from the environment counts as well as one in the
  // text. It limits connecting only; statements use timeout_.
  const auto limit = ConnectTimeout(conn_).value_or(timeout_);
  const auto deadline = Clock::now() + limit;
  // libpq expects the first wait after PQconnectStart to be for writing.
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    // The connection may be bad before the first poll, when there may be no socket to wait on.
    if (state == PGRES_POLLING_FAILED || Api().PQstatus(conn_) == CONNECTION_BAD) {
      Fail(LineError::Kind::Connect, Trimmed(Api().PQerrorMessage(conn_)));
    }
    WaitSocket(state == PGRES_POLLING_WRITING, deadline, limit, LineError::Kind::Connect);
    state = Api().PQconnectPoll(conn_);
  }
  // From here on, sending queues what the socket will not take instead of blocking, and Exec
  // flushes the rest under its own deadline.
  if (Api().PQsetnonblocking(conn_, 1) != 0) {
    Fail(LineError::Kind::Connect, Trimmed(Api().PQerrorMessage(conn_)));
  }
}

void LineStore::WaitSocket(bool forWrite, Clock::time_point deadline,
                           std::chrono::milliseconds limit, LineError::Kind late) {
  while (true) {
    // Worked out again on each turn, because SocketReady can return before the socket is ready.
    // The cast drops fractions, so less than 1 ms left counts as late.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      Fail(late, "no answer within " + Duration(limit));
    }
    if (SocketReady(forWrite, left)) return;
  }
}

bool LineStore::SocketReady(bool forWrite, std::chrono::milliseconds left) {
  std::string reason;
  // The socket is asked for each time, since libpq may open another one while it tries further
  // addresses.
  switch (WaitForSocket(Api().PQsocket(conn_), forWrite,
                        interrupt_ != nullptr ? &interrupt_->GetWake() : nullptr, left, reason)) {
    case SocketWait::Ready:
      return true;
    case SocketWait::NotYet:
      return false;
    case SocketWait::Interrupted:
      // Fail throws, so this case does not run on into the next.
      Fail(LineError::Kind::Interrupted, "interrupted");
    case SocketWait::Failed:
      break;
  }
  Fail(LineError::Kind::Statement, reason);
}

// Plain statements go as they are (several in one text); statements with
// parameters go with their values apart from the text.
LineStore::Result LineStore::Exec(const char* sql,
                                  const std::vector<std::optional<std::string>>& params) {
  std::vector<const char*> values;
  // These pointers refer to the strings in params, which outlive the call; a null pointer is sent
  // as SQL NULL.
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // PQsendQueryParams takes a single statement, so the migrations, with several in one text, have
  // to go without parameters.
  const int sent = params.empty()
                       ? Api().PQsendQuery(conn_, sql)
                       : Api().PQsendQueryParams(conn_, sql, static_cast<int>(values.size()),
                                                 nullptr, values.data(), nullptr, nullptr, 0);
  if (sent != 1) Fail(LineError::Kind::Statement, Trimmed(Api().PQerrorMessage(conn_)));
  // One deadline covers sending and all the results, so the statements of one migration text share
  // a single timeout.
  const auto deadline = Clock::now() + timeout_;
  const auto late = LineError::Kind::Statement;
  while (true) {
    // 0 means everything has been sent; 1 means part is still queued and the socket must take more
    // first.
    const int flushed = Api().PQflush(conn_);
    if (flushed < 0) Fail(LineError::Kind::Statement, Trimmed(Api().PQerrorMessage(conn_)));
    if (flushed == 0) break;
    WaitSocket(true, deadline, timeout_, late);
    if (Api().PQconsumeInput(conn_) != 1)
      Fail(LineError::Kind::Statement, Trimmed(Api().PQerrorMessage(conn_)));
  }
  Result failed;
  Result last;
  while (true) {
    // PQgetResult would block while libpq is busy, out of reach of the deadline and the interrupt,
    // so the waiting is done here.
    while (Api().PQisBusy(conn_)) {
      WaitSocket(false, deadline, timeout_, late);
      if (Api().PQconsumeInput(conn_) != 1) {
        Fail(LineError::Kind::Statement, Trimmed(Api().PQerrorMessage(conn_)));
      }
    }
    Result result(Api().PQgetResult(conn_));
    // libpq takes no new statement until it has returned this null, so the loop runs to it even
    // after a failure; otherwise a following ROLLBACK would be refused.
    if (result.Get() == nullptr) break;
    const ExecStatusType status = Api().PQresultStatus(result.Get());
    // The first failure is kept as the one to report. Of the results that succeed, the caller gets
    // the last.
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && failed.Get() == nullptr) {
      failed = std::move(result);
    } else {
      last = std::move(result);
    }
  }
  if (failed.Get() != nullptr) {
    const std::string message = Trimmed(Api().PQresultErrorMessage(failed.Get()));
    const char* state = Api().PQresultErrorField(failed.Get(), PG_DIAG_SQLSTATE);
    if (state != nullptr && std::strcmp(state, kInsufficientPrivilege) == 0) {
      Fail(LineError::Kind::Denied, MissingGrant(message, role_));
    }
    Fail(LineError::Kind::Statement, message);
  }
  if (Api().PQstatus(conn_) == CONNECTION_BAD) {
    Fail(LineError::Kind::Statement, Trimmed(Api().PQerrorMessage(conn_)));
  }
  return last;
}

int LineStore::FoundVersion() {
  // to_regclass gives NULL for a table that does not exist, where selecting from it would raise an
  // error and abort the transaction Migrate has open.
  if (Exec("SELECT to_regclass('schema_version') IS NOT NULL").Text(0, 0) != "t") return 0;
  // max over an empty table returns one row holding NULL, which becomes 0.
  const int found = Exec("SELECT max(version) FROM schema_version").Int(0, 0).value_or(0);
  if (found > kLineSchemaVersion) {
    Fail(LineError::Kind::NewerSchema,
         "line records of schema version " + std::to_string(found) +
             ", written by a newer velkor-loader; this one knows schema version " +
             std::to_string(kLineSchemaVersion));
  }
  return found;
}

// A reader may be a role that can only read: the stations' velkor-loader
// creates and migrates the schema.
void LineStore::CheckVersion() {
  // Times without an offset are UTC, as everywhere on the line.
  Exec("SET TimeZone = 'UTC'");
  // Read before the tables are touched, so that a refusal in FoundVersion can already name the
  // role.
  role_ = Exec("SELECT current_user").Text(0, 0).value_or("");
  const int found = FoundVersion();
  if (found == 0) {
    Fail(LineError::Kind::OlderSchema,
         "no line records here yet: a station's velkor-loader creates them when it first "
         "connects");
  }
  if (found < kLineSchemaVersion) {
    Fail(LineError::Kind::OlderSchema,
         "line records of schema version " + std::to_string(found) +
             "; this velkor-loader reads schema version " + std::to_string(kLineSchemaVersion) +
             ", which a station of this version makes of it when it connects");
  }
}

// The version first, so that a newer schema is refused before anything of
// this one touches it.
void LineStore::Migrate() {
  // PostgreSQL's schema changes are transactional, so either all missing steps take effect or none
  // do.
  Exec("BEGIN");
  try {
    Exec(kMigrationLock);
    // Read after the lock is held: a station that had to wait then sees the finished schema, runs
    // no step and just commits.
    const int found = FoundVersion();
    for (int version = found; version < kLineSchemaVersion; ++version) {
      Exec(kMigrations[version]);
    }
    Exec("COMMIT");
  } catch (const LineError& e) {
    // A broken or interrupted connection is closed by the caller; the
    // server drops the transaction with it.
    if (e.GetKind() == LineError::Kind::NewerSchema) Exec("ROLLBACK");
    throw;
  }
}

// Returns how many rows were new, not how many were given: three rows of which one is already
// stored give 2. An id repeated within the batch counts once, and an empty batch gives 0.
std::size_t LineStore::AddAll(const std::vector<LineRow>& rows) {
  Exec("BEGIN");
  std::size_t stored = 0;
  for (const LineRow& row : rows) stored += Add(row) ? 1 : 0;
  Exec("COMMIT");
  return stored;
}

bool LineStore::Add(const LineRow& row) {
  const Result result =
      Exec(kInsert, {row.id, row.host, row.started, row.port, row.devicePath, row.usbSerial,
                     Decimal(row.controllerCode), Decimal(row.family), Decimal(row.mcuCount),
                     row.version, row.filePath, row.fileSha256, row.outcome, Decimal(row.durationS),
                     row.fileSignatureKeyId, Boolean(row.fileSignatureTrusted),
                     row.fileSignatureTrustedComment, Boolean(row.fileUnsignedAllowed)});
  // The count arrives as text: "1" for an inserted row, "0" when the id was already there.
  return std::strcmp(Api().PQcmdTuples(result.Get()), "1") == 0;
}

// Returns each value as the server's text, with NULL as an empty optional. The whole result is
// held in memory, unlike in Each.
LineTable LineStore::Select(const char* sql,
                            const std::vector<std::optional<std::string>>& params) {
  const Result result = Exec(sql, params);
  LineTable table(static_cast<std::size_t>(result.Rows()));
  const int columns = Api().PQnfields(result.Get());
  for (int r = 0; r < result.Rows(); ++r) {
    for (int c = 0; c < columns; ++c) table[r].push_back(result.Text(r, c));
  }
  return table;
}

// The channel is an identifier and cannot be a parameter, so it is put into the text. Inside a
// transaction the server holds the notification back until the commit.
void LineStore::NotifyUnits() { Exec((std::string("NOTIFY ") + kLineUnitsChannel).c_str()); }

// Listening belongs to the session, so each new connection has to ask again.
void LineStore::ListenUnits() { Exec((std::string("LISTEN ") + kLineUnitsChannel).c_str()); }

bool LineStore::WaitNotified(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (true) {
    // Input is taken in before the queue is looked at, so that even a limit of 0 finds what has
    // already arrived.
    if (Api().PQconsumeInput(conn_) != 1 || Api().PQstatus(conn_) == CONNECTION_BAD) {
      Fail(LineError::Kind::Statement, Trimmed(Api().PQerrorMessage(conn_)));
    }
    bool came = false;
    // Empties the whole queue, so a burst of notifications is answered with one true.
    while (PGnotify* notify = Api().PQnotifies(conn_)) {
      came = true;
      Api().PQfreemem(notify);
    }
    if (came) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    // The answer is not needed, as the next turn looks at the queue and the clock again; an
    // interrupt throws from inside.
    SocketReady(false, left);
  }
}

std::vector<LineRow> LineStore::Query(const LineFilter& filter) {
  std::vector<LineRow> rows;
  Each(filter, [&rows](const LineRow& row) { rows.push_back(row); });
  return rows;
}

// The callback runs while the transaction and cursor are open, so it must not call Query or Each
// on the same store, whose cursor has the same name. page has to be at least 1, as the loop ends
// on a fetch shorter than it.
void LineStore::Each(const LineFilter& filter, const std::function<void(const LineRow&)>& each,
                     std::size_t page) {
  const std::string fetch = "FETCH " + std::to_string(page) + " FROM line_rows";
  Exec("BEGIN READ ONLY");
  try {
    // An empty filter field is sent as NULL, which switches its condition off.
    Exec(kSelect, {filter.since, filter.host, filter.port});
    while (true) {
      const Result result = Exec(fetch.c_str());
      for (int r = 0; r < result.Rows(); ++r) each(Row(result, r));
      // With pages of 100, 250 rows take three fetches; 200 rows also take three, the last one
      // empty.
      if (result.Rows() < static_cast<int>(page)) break;
    }
    Exec("COMMIT");
  } catch (...) {
    // A connection that broke or timed out is dropped by its owner; on any
    // other the transaction ends here.
    try {
      // An error from the rollback is swallowed so that the caller gets the first one.
      Exec("ROLLBACK");
    } catch (const LineError&) {
    }
    throw;
  }
}

// The indexes are the column positions in kSelect, so a column added or moved there has to be
// changed here too.
LineRow LineStore::Row(const Result& result, int r) {
  LineRow row;
  row.id = result.Text(r, 0).value_or("");
  row.host = result.Text(r, 1).value_or("");
  row.started = result.Text(r, 2).value_or("");
  row.port = result.Text(r, 3).value_or("");
  row.devicePath = result.Text(r, 4);
  row.usbSerial = result.Text(r, 5);
  row.controllerCode = result.Int(r, 6);
  row.family = result.Int(r, 7);
  row.mcuCount = result.Int(r, 8);
  row.version = result.Text(r, 9);
  row.filePath = result.Text(r, 10);
  row.fileSha256 = result.Text(r, 11);
  row.outcome = result.Text(r, 12).value_or("");
  const std::string duration = result.Text(r, 13).value_or("0");
  std::from_chars(duration.data(), duration.data() + duration.size(), row.durationS);
  row.fileSignatureKeyId = result.Text(r, 14);
  // NULL leaves the field unset, which keeps "not recorded" apart from false.
  if (const auto trusted = result.Text(r, 15)) row.fileSignatureTrusted = *trusted == "t";
  row.fileSignatureTrustedComment = result.Text(r, 16);
  row.fileUnsignedAllowed = result.Text(r, 17) == "t";
  return row;
}

}  // namespace velkor::line
