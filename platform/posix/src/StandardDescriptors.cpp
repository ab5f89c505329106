#include "velkor/StandardDescriptors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace velkor::posix {

bool KeepStandardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open returns the lowest free number: this one, as the lower ones are
    // open by now. The descriptor stays for the life of the program.
    const int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened == -1) return false;
    if (opened != fd) {
      close(opened);
      return false;
    }
  }
  return true;
}

}  // namespace velkor::posix
