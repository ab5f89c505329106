// Where POSIX keeps a user's records and names the line's server, and the host's name for each row.
#include <unistd.h>

#include <cstdlib>

#include "Records.hpp"

namespace velkor::production {

namespace fs = std::filesystem;

const char* const kDefaultRecordsPathShown =
    "${XDG_DATA_HOME:-~/.local/share}/velkor-loader/records.db";

const char* const kRecordsServerFileShown =
    "${XDG_CONFIG_HOME:-~/.config}/velkor-loader/records-server";

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

namespace {

// $VARIABLE, else ~/FALLBACK.
fs::path XdgFolder(const char* variable, const char* fallback) {
  const char* set = std::getenv(variable);
  if (set != nullptr && *set != '\0') return set;
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / fallback;
}

}  // namespace

fs::path DefaultRecordsPath() {
  return XdgFolder("XDG_DATA_HOME", ".local/share") / "velkor-loader" / "records.db";
}

fs::path RecordsServerFile() {
  return XdgFolder("XDG_CONFIG_HOME", ".config") / "velkor-loader" / "records-server";
}

}  // namespace velkor::production
