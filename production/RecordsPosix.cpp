// Where POSIX keeps a user's records, and the host's name for each row.
#include <unistd.h>

#include <cstdlib>

#include "Records.hpp"

namespace velkor::production {

namespace fs = std::filesystem;

const char* const kDefaultRecordsPathShown =
    "${XDG_DATA_HOME:-~/.local/share}/velkor-loader/records.db";

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

fs::path DefaultRecordsPath() {
  const char* data = std::getenv("XDG_DATA_HOME");
  fs::path base;
  if (data != nullptr && *data != '\0') {
    base = data;
  } else {
    const char* home = std::getenv("HOME");
    base = fs::path(home != nullptr ? home : ".") / ".local" / "share";
  }
  return base / "velkor-loader" / "records.db";
}

}  // namespace velkor::production
