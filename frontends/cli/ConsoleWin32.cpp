#include <windows.h>

#include <string>

#include "Console.hpp"
#include "velkor/Worker.hpp"

namespace velkor::cli {

// A station stops its workers with a request of its own, which counts as
// Ctrl-C: no console is shared with a station in a window, or under Wine.
const bool kStationInterrupt = win32::ListenForInterrupt([] { gInterruptSignal = SIGINT; });

// The C runtime keeps descriptors 0 to 2 allocated even when the process
// was started without standard handles, so no file can take their place.
bool KeepStandardDescriptorsOpen() { return true; }

bool IsSameFile(std::FILE* stream, const std::string& path) {
  const HANDLE open = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
  if (open == INVALID_HANDLE_VALUE || GetFileType(open) != FILE_TYPE_DISK) return false;
  const int length = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  if (length <= 0) return false;
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), length);
  // No access asked: opening it this way changes nothing and shares all.
  const HANDLE named =
      CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{};
  BY_HANDLE_FILE_INFORMATION b{};
  const bool same = GetFileInformationByHandle(open, &a) && GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  CloseHandle(named);
  return same;
}

int TerminalColumns(std::FILE* out) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(h, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int TerminalLines(std::FILE* out) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(h, &info)) return 0;
  return info.srWindow.Bottom - info.srWindow.Top + 1;
}

}  // namespace velkor::cli
