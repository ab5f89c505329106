#include <sys/ioctl.h>

#include "Console.hpp"

namespace velkor::cli {

// Asked at every redraw, so a resized window (SIGWINCH) is followed without
// a handler of its own.
int TerminalColumns(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace velkor::cli
