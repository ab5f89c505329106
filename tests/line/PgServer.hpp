// A PostgreSQL 15 server of the test's own: a new cluster in a folder under
// the tests' server root, reached only on a Unix socket in that folder, run
// as nobody when the tests run as root. Its superuser "postgres" gets in
// without a password; the role "station" only with kStationPassword.
// Stopped and removed with the object; stop-servers.sh stops any a crashed
// test left.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velkor::testing {

class PgServer {
 public:
  static constexpr const char* kStationPassword = "Line-Pass-7";

  PgServer();  // initialised and started
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  void Start();
  void Stop();

  // The socket's folder: the host of every connection.
  const std::filesystem::path& Dir() const { return dir_; }
  // "host=<Dir> dbname=<database> user=postgres".
  std::string Admin(const std::string& database) const;
  // A new database owned by "station"; its name.
  std::string NewDatabase();
  // Runs `sql` as the superuser in `database`; the first row's first value
  // (empty when none). Throws on failure.
  std::string Sql(const std::string& database, const std::string& sql) const;

 private:
  void Run(const std::vector<std::string>& argv) const;

  std::filesystem::path dir_;
  bool running_ = false;
  int databases_ = 0;
};

}  // namespace velkor::testing
