#include <windows.h>

#include "Console.hpp"

namespace velkor::cli {

int TerminalColumns(std::FILE* out) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out)));
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!GetConsoleScreenBufferInfo(h, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

}  // namespace velkor::cli
