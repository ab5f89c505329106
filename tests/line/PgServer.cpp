/*
 * Runs a private PostgreSQL cluster with the server's own command line tools and queries it
 * through libpq. Construction makes the folder, runs initdb, writes the configuration, starts the
 * server and creates the role, in that order, and a failure on the way cleans up. Each tool goes
 * through one runner that drops root, and each statement through one helper that turns errors into
 * exceptions. The folder and port locate the server for both sides, while a flag records whether
 * there is a server to stop.
 */
#include "PgServer.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <vector>

#include "velkor/testing/Process.hpp"

namespace velkor::testing {

namespace fs = std::filesystem;

namespace {

const fs::path kBin = "/usr/lib/postgresql/15/bin";
// Must stay the same id as in Run's setpriv arguments, or the tools could not use the folder.
constexpr uid_t kNobody = 65534;

// A port of 127.0.0.1 that nothing is bound to just now.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  // The address asks for port 0, so the kernel picks a free one and getsockname reads it back.
  const bool found = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  // Saved first because close may overwrite errno.
  const int error = errno;
  close(fd);
  if (!found) throw std::runtime_error(std::string("a free port: ") + std::strerror(error));
  return ntohs(address.sin_port);
}

// The file's text from `offset` on; empty when there is none.
std::string ReadFrom(const fs::path& path, std::streamoff offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

PgServer::PgServer(const PgServerOptions& options) {
  const fs::path root = options.root.empty() ? fs::path(VELKOR_PG_ROOT) : options.root;
  fs::create_directories(root);
  std::string pattern = (root / "pg-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern is the folder's real path only after this
  // call.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
  dir_ = pattern;
  try {
    // The server refuses to run as root; nobody gets the folder.
    if (geteuid() == 0 && chown(dir_.c_str(), kNobody, kNobody) != 0) {
      throw std::runtime_error("chown " + dir_.string());
    }
    Run({(kBin / "initdb").string(), "-D", (dir_ / "data").string(), "-U", "postgres", "-A",
         "trust", "-E", "UTF8", "--locale=C", "-N", "--no-instructions"});
    // Replaces initdb's rules. The first matching line decides: postgres on the socket meets
    // trust, station falls through to the password line, and postgres over TCP matches nothing and
    // is refused.
    std::ofstream(dir_ / "data" / "pg_hba.conf", std::ios::trunc)
        << "local all postgres trust\n"
           "local all all scram-sha-256\n"
        << (options.tcp ? "host all station 127.0.0.1/32 scram-sha-256\n" : "");
    std::ofstream(dir_ / "data" / "postgresql.conf", std::ios::app)
        << "listen_addresses = '" << (options.tcp ? "127.0.0.1" : "") << "'\n"
        << "unix_socket_directories = '" << dir_.string() << "'\n"
        << "fsync = off\n"
           "shared_buffers = 16MB\n"
           "max_connections = 30\n";
    // PostgreSQL takes the last value of a repeated setting, so these lines must follow the ones
    // above.
    for (const auto& line : options.settings) {
      std::ofstream(dir_ / "data" / "postgresql.conf", std::ios::app) << line << "\n";
    }
    if (options.tcp) {
      StartOnFreePort();
    } else {
      Start();
    }
    Sql("postgres", std::string("CREATE ROLE station LOGIN PASSWORD '") + kStationPassword + "'");
  } catch (...) {
    // The destructor does not run for a constructor that throws, so the cleanup happens here.
    Stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw;
  }
}

PgServer::~PgServer() {
  try {
    Stop();
  } catch (const std::exception&) {
    // stop-servers.sh ends it after the tests.
  }
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void PgServer::Run(const std::vector<std::string>& argv) const {
  std::vector<std::string> full;
  if (geteuid() == 0) {
    // Prefixed to the command only as root; errors still name argv[0], the tool itself.
    full = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<std::string> env{"LC_ALL=C", "PATH=/usr/bin:/bin"};
  RunOptions options;
  // Longer than pg_ctl's own 60 seconds, so that pg_ctl gives up first and its message is
  // reported.
  options.limit = std::chrono::seconds(90);
  const RunResult result = RunProgram(full, env, options);
  if (result.status != 0) {
    throw std::runtime_error(argv[0] + " failed (" + std::to_string(result.status) +
                             "): " + result.out + result.err);
  }
}

void PgServer::Start() {
  // With -w pg_ctl returns once the server accepts connections, so SQL can follow at once. The log
  // is appended to across starts.
  Run({(kBin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-l",
       (dir_ / "server.log").string(), "-w", "-t", "60", "start"});
  running_ = true;
}

// Another program may take the port between the look and the server's
// bind; then the server tries the next free one.
void PgServer::StartOnFreePort() {
  constexpr int kTries = 5;
  const fs::path log = dir_ / "server.log";
  for (int attempt = 1;; ++attempt) {
    port_ = FreePort();
    // Each try adds a line and the last one wins, so a later plain Start keeps the port that
    // worked.
    std::ofstream(dir_ / "data" / "postgresql.conf", std::ios::app) << "port = " << port_ << "\n";
    std::error_code absent;
    // Only text logged by this try may count: if an earlier one left 900 bytes, reading starts at
    // 900. Without a log yet, it starts at 0.
    const std::uintmax_t size = fs::file_size(log, absent);
    const auto logged = absent ? std::streamoff{0} : static_cast<std::streamoff>(size);
    try {
      Start();
      return;
    } catch (const std::runtime_error&) {
      const bool taken = ReadFrom(log, logged).find("could not bind") != std::string::npos;
      // Any other failure is rethrown at once; a taken port is retried after tries 1 to 4 and
      // rethrown after the fifth.
      if (!taken || attempt == kTries) throw;
    }
  }
}

void PgServer::Stop() {
  if (!running_) return;
  // Fast mode disconnects open sessions instead of waiting for them, so a live PgSession does not
  // hold up the stop.
  Run({(kBin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "fast", "-w", "-t", "60",
       "stop"});
  // Reached only when pg_ctl succeeded; after a failure the flag stays set and a later Stop tries
  // again.
  running_ = false;
}

std::string PgServer::Admin(const std::string& database) const {
  // A host that begins with a slash makes libpq use the Unix socket there, and the port selects
  // the socket file.
  return "host=" + dir_.string() + " port=" + std::to_string(port_) + " dbname=" + database +
         " user=postgres";
}

std::string PgServer::NewDatabase() {
  // Counts up before the statement runs, giving line1, line2 and so on, so a failed creation never
  // reuses its name.
  const std::string name = "line" + std::to_string(++databases_);
  Sql("postgres", "CREATE DATABASE " + name + " OWNER station");
  return name;
}

namespace {

// A connection to `database` as the superuser. Throws on failure.
PGconn* ConnectAdmin(const PgServer& server, const std::string& database) {
  PGconn* conn = PQconnectdb(server.Admin(database).c_str());
  if (PQstatus(conn) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it. A failed
    // connection must be finished too.
    const std::string why = PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error("connect: " + why);
  }
  return conn;
}

std::string Exec(PGconn* conn, const std::string& sql) {
  const std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(conn, sql.c_str()), &PQclear);
  const ExecStatusType status = PQresultStatus(result.get());
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    throw std::runtime_error(sql + ": " + PQresultErrorMessage(result.get()));
  }
  // Commands such as CREATE return no rows, and PQgetvalue needs an existing row.
  if (PQntuples(result.get()) == 0) return "";
  return PQgetvalue(result.get(), 0, 0);
}

}  // namespace

std::string PgServer::Sql(const std::string& database, const std::string& sql) const {
  // A fresh connection for each call: session settings and locks end with it.
  const std::unique_ptr<PGconn, decltype(&PQfinish)> conn(ConnectAdmin(*this, database), &PQfinish);
  return Exec(conn.get(), sql);
}

PgSession::PgSession(const PgServer& server, const std::string& database)
    : conn_(ConnectAdmin(server, database)) {}

PgSession::~PgSession() { PQfinish(conn_); }

std::string PgSession::Sql(const std::string& sql) const { return Exec(conn_, sql); }

}  // namespace velkor::testing
