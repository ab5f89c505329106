// Where Windows keeps a user's records (the local, not the roaming,
// application data: a records file belongs to the station's machine), and
// the host's name for each row.
#include <windows.h>

#include <cstdlib>

#include "Records.hpp"

namespace velkor::production {

namespace fs = std::filesystem;

const char* const kDefaultRecordsPathShown = "%LOCALAPPDATA%\\velkor-loader\\records.db";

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

fs::path DefaultRecordsPath() {
  const wchar_t* data = _wgetenv(L"LOCALAPPDATA");
  const fs::path base = data != nullptr && *data != L'\0' ? fs::path(data) : fs::path(".");
  return base / "velkor-loader" / "records.db";
}

}  // namespace velkor::production
