// The line-wide records on a PostgreSQL server. The server is named by a
// libpq connection string or URI; passwords come from wherever libpq takes
// them (the text itself, PGPASSWORD, ~/.pgpass or PGPASSFILE). Every text
// shown of it goes through RedactServer.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "velkor/line/LineRow.hpp"

struct pg_conn;

namespace velkor::line {

// The connection string or URI with its password replaced by "***": the
// password of a URI's user information, a URI's password parameter and the
// value of a password keyword.
std::string RedactServer(std::string_view server);

class LineError : public std::runtime_error {
 public:
  enum class Kind {
    Connect,      // the server refused or could not be reached
    NewerSchema,  // the server's schema is newer than this program's
    OlderSchema,  // a reader found the schema older than this program's
    Denied,       // the role may not read what a statement asked for
    Statement,    // a statement failed, or the connection broke
    Interrupted,  // LineInterrupt raised
  };
  LineError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
  Kind GetKind() const { return kind_; }

 private:
  Kind kind_;
};

// Ends every wait on the server of the stores that share it, from any
// thread, at once and for good.
class LineInterrupt {
 public:
  LineInterrupt();
  ~LineInterrupt();
  LineInterrupt(const LineInterrupt&) = delete;
  LineInterrupt& operator=(const LineInterrupt&) = delete;

  void Raise();

  // What the platform waits on beside a connection's socket.
  struct Wake;
  const Wake& GetWake() const { return *wake_; }

 private:
  std::unique_ptr<Wake> wake_;
};

struct LineFilter {
  std::optional<std::string> since;  // UTC, "2026-12-21" or "2026-12-21T03:04[:05[.123]]"
  std::optional<std::string> host;   // the station's name
  std::optional<std::string> port;   // the port name or the device path
};

// The server's schema version this program writes.
inline constexpr int kLineSchemaVersion = 3;

// The rows of a statement, each value as text, SQL NULL as nothing.
using LineTable = std::vector<std::vector<std::optional<std::string>>>;

// The channel on which writers tell readers that units arrived.
inline constexpr const char* kLineUnitsChannel = "velkor_line_units";

// One connection. A store that threw may have lost it, or left a statement
// unanswered on it: its owner drops it and makes a new one.
class LineStore {
 public:
  // How long a connection or one statement may take before it is given up;
  // a connect_timeout in the server's text (or PGCONNECT_TIMEOUT) sets the
  // connection's.
  static constexpr std::chrono::seconds kDefaultTimeout{10};

  enum class Access {
    Write,  // creates or migrates the schema
    Read,   // changes nothing: a schema older than this program's is refused
  };

  // Connects and creates or migrates the schema; a server schema newer than
  // this program's is refused. Throws LineError.
  explicit LineStore(std::string server, std::chrono::milliseconds timeout = kDefaultTimeout,
                     const LineInterrupt* interrupt = nullptr, Access access = Access::Write);
  ~LineStore();
  LineStore(const LineStore&) = delete;
  LineStore& operator=(const LineStore&) = delete;

  // Stores the row unless a row of its id is there already; whether it was
  // stored now. Throws LineError.
  bool Add(const LineRow& row);
  // The same for each row, all in one transaction: one synced commit for a
  // batch instead of one a row. How many were stored now. Throws LineError;
  // then none was stored, and the store must be dropped.
  std::size_t AddAll(const std::vector<LineRow>& rows);
  // Rows oldest first. Throws LineError.
  std::vector<LineRow> Query(const LineFilter& filter);
  // The same rows, each handed to `each` as it comes, read `page` at a time
  // so that a table of millions needs the memory of one page. Throws
  // LineError, also after some rows.
  void Each(const LineFilter& filter, const std::function<void(const LineRow&)>& each,
            std::size_t page = kPage);
  static constexpr std::size_t kPage = 10000;

  // Any statement with its values apart from the text ($1, $2 ...): its
  // rows. A denied right throws Kind::Denied naming the grant. Throws
  // LineError.
  LineTable Select(const char* sql, const std::vector<std::optional<std::string>>& params = {});

  // Tells the readers listening on kLineUnitsChannel that units arrived.
  void NotifyUnits();
  // Listens on kLineUnitsChannel.
  void ListenUnits();
  // Until a notification came (true) or `limit` passed (false); every
  // notification that came is taken. Throws LineError.
  bool WaitNotified(std::chrono::milliseconds limit);

  // The server as shown: RedactServer of the text given.
  const std::string& Server() const { return shown_; }

 private:
  class Result;
  Result Exec(const char* sql, const std::vector<std::optional<std::string>>& params = {});
  // Row `r` of a page of kSelect.
  static LineRow Row(const Result& result, int r);
  void Connect(const std::string& server);
  void Migrate();
  void CheckVersion();
  int FoundVersion();
  // Until the socket is ready; a time-out fails as `late`.
  // `limit` is what the deadline was set from.
  void WaitSocket(bool forWrite, std::chrono::steady_clock::time_point deadline,
                  std::chrono::milliseconds limit, LineError::Kind late);
  // Whether the socket became ready within `left`; throws when the wait
  // was interrupted or failed.
  bool SocketReady(bool forWrite, std::chrono::milliseconds left);
  [[noreturn]] void Fail(LineError::Kind kind, const std::string& reason) const;

  std::string shown_;
  std::string role_;  // a reader's, for the grant a denied statement names
  std::chrono::milliseconds timeout_;
  const LineInterrupt* interrupt_;
  pg_conn* conn_ = nullptr;
};

}  // namespace velkor::line
