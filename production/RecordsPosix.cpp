// Where POSIX keeps a user's records, names the line's server and keeps the trusted keys, and the
// host's name for each row.
#include <unistd.h>

#include <cstdlib>

#include "Records.hpp"
#include "TrustedKeys.hpp"

namespace velkor::production {

namespace fs = std::filesystem;

// DefaultRecordsPath does not read this literal, so a change of folder has to be made in both.
const char* const kDefaultRecordsPathShown =
    "${XDG_DATA_HOME:-~/.local/share}/velkor-loader/records.db";

const char* const kRecordsServerFileShown =
    "${XDG_CONFIG_HOME:-~/.config}/velkor-loader/records-server";

const char* const kTrustedKeyFoldersShown =
    "$VELKOR_TRUSTED_KEYS, /etc/velkor-loader/trusted-keys and "
    "${XDG_CONFIG_HOME:-~/.config}/velkor-loader/trusted-keys";

std::string HostName() {
  char name[256] = {};
  // The array starts zeroed and its last byte is never offered, so a name cut off at 255 bytes
  // still ends in a NUL, which POSIX does not promise.
  if (gethostname(name, sizeof name - 1) != 0) return "unknown";
  return name;
}

namespace {

// $VARIABLE, else ~/FALLBACK.
fs::path XdgFolder(const char* variable, const char* fallback) {
  const char* set = std::getenv(variable);
  // A variable set but empty counts as unset. Without HOME as well the result is relative to the
  // current folder: "./.local/share".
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

std::vector<KeyFolder> TrustedKeyFolders() {
  std::vector<KeyFolder> folders;
  const char* named = std::getenv("VELKOR_TRUSTED_KEYS");
  // Only the folder the variable names is pushed with true. The order is the one
  // kTrustedKeyFoldersShown tells the user, so the two change together.
  if (named != nullptr && *named != '\0') folders.push_back({named, true});
  folders.push_back({"/etc/velkor-loader/trusted-keys", false});
  folders.push_back(
      {XdgFolder("XDG_CONFIG_HOME", ".config") / "velkor-loader" / "trusted-keys", false});
  return folders;
}

}  // namespace velkor::production
