// A PostgreSQL 15 server of the test's own: a new cluster in a folder under
// a server root, reached on a Unix socket in that folder (and, when asked,
// on 127.0.0.1 at a free port), run as nobody when the tests run as root.
// Its superuser "postgres" gets in on the socket only, without a password;
// the role "station" only with kStationPassword. Stopped and removed with
// the object; stop-servers.sh stops any a crashed test left.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct pg_conn;

namespace velkor::testing {

struct PgServerOptions {
  std::filesystem::path root;  // empty: the line tests' server root
  // Listens on 127.0.0.1 as well, for programs that reach it over TCP
  // only (those under Wine).
  bool tcp = false;
  // Lines added to postgresql.conf after the tests' own, which they
  // override ("fsync = on", "max_connections = 200").
  std::vector<std::string> settings;
};

class PgServer {
 public:
  static constexpr const char* kStationPassword = "Line-Pass-7";

  explicit PgServer(const PgServerOptions& options = {});  // initialised and started
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  void Start();
  void Stop();

  // The socket's folder: the host of every connection.
  const std::filesystem::path& Dir() const { return dir_; }
  // Of the socket, and of 127.0.0.1 when it listens there.
  int Port() const { return port_; }
  // "host=<Dir> port=<Port> dbname=<database> user=postgres".
  std::string Admin(const std::string& database) const;
  // A new database owned by "station"; its name.
  std::string NewDatabase();
  // Runs `sql` as the superuser in `database`; the first row's first value
  // (empty when none). Throws on failure.
  std::string Sql(const std::string& database, const std::string& sql) const;

 private:
  void Run(const std::vector<std::string>& argv) const;
  void StartOnFreePort();

  std::filesystem::path dir_;
  int port_ = 5432;
  bool running_ = false;
  int databases_ = 0;
};

// A connection of the superuser's to one database that stays open, and so
// keeps its session's locks, until the object goes.
class PgSession {
 public:
  PgSession(const PgServer& server, const std::string& database);
  ~PgSession();
  PgSession(const PgSession&) = delete;
  PgSession& operator=(const PgSession&) = delete;

  // As PgServer::Sql, in this session.
  std::string Sql(const std::string& sql) const;

 private:
  pg_conn* conn_;
};

}  // namespace velkor::testing
