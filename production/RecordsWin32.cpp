// Where Windows keeps a user's records (the local, not the roaming,
// application data: a records file belongs to the station's machine), and
// the host's name for each row. The file naming the line's server roams
// with the user, as settings do; trusted keys are the machine's and the
// user's.
#include <windows.h>

#include <cstdlib>

#include "Records.hpp"
#include "TrustedKeys.hpp"

namespace velkor::production {

namespace fs = std::filesystem;

const char* const kDefaultRecordsPathShown = "%LOCALAPPDATA%\\velkor-loader\\records.db";

const char* const kRecordsServerFileShown = "%APPDATA%\\velkor-loader\\records-server";

const char* const kTrustedKeyFoldersShown =
    "%VELKOR_TRUSTED_KEYS%, %ProgramData%\\velkor-loader\\trusted-keys and "
    "%APPDATA%\\velkor-loader\\trusted-keys";

std::string HostName() {
  wchar_t name[256] = {};
  DWORD size = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size) || size == 0) return "unknown";
  const int n =
      WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
  WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size), out.data(), n, nullptr, nullptr);
  return out;
}

namespace {

fs::path KnownFolder(const wchar_t* variable) {
  const wchar_t* set = _wgetenv(variable);
  return set != nullptr && *set != L'\0' ? fs::path(set) : fs::path(".");
}

}  // namespace

fs::path DefaultRecordsPath() {
  return KnownFolder(L"LOCALAPPDATA") / "velkor-loader" / "records.db";
}

fs::path RecordsServerFile() {
  return KnownFolder(L"APPDATA") / "velkor-loader" / "records-server";
}

std::vector<KeyFolder> TrustedKeyFolders() {
  std::vector<KeyFolder> folders;
  const wchar_t* named = _wgetenv(L"VELKOR_TRUSTED_KEYS");
  if (named != nullptr && *named != L'\0') folders.push_back({fs::path(named), true});
  for (const wchar_t* variable : {L"ProgramData", L"APPDATA"}) {
    // Without the variable there is no such folder to look in.
    const wchar_t* set = _wgetenv(variable);
    if (set == nullptr || *set == L'\0') continue;
    folders.push_back({fs::path(set) / "velkor-loader" / "trusted-keys", false});
  }
  return folders;
}

}  // namespace velkor::production
