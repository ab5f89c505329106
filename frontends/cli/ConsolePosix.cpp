#include <sys/ioctl.h>
#include <sys/stat.h>

#include "Console.hpp"
#include "velkor/StandardDescriptors.hpp"

namespace velkor::cli {

bool KeepStandardDescriptorsOpen() { return posix::KeepStandardDescriptorsOpen(); }

bool IsSameFile(std::FILE* stream, const std::string& path) {
  struct stat open {};
  struct stat named {};
  if (fstat(fileno(stream), &open) != 0 || stat(path.c_str(), &named) != 0) return false;
  return S_ISREG(open.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Asked at every redraw, so a resized window (SIGWINCH) is followed without
// a handler of its own.
int TerminalColumns(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

int TerminalLines(std::FILE* out) {
  winsize size{};
  if (ioctl(fileno(out), TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_row;
}

}  // namespace velkor::cli
