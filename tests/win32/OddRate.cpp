/*
 * Reads a terminal's settings and writes them back with BOTHER, which allows any numeric rate.
 */
#include "OddRate.hpp"

#include <asm/termbits.h>
#include <sys/ioctl.h>

bool SetOddRate(int fd) {
  termios2 t{};
  if (ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
  t.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  t.c_ispeed = 12345;
  t.c_ospeed = 12345;
  return ioctl(fd, TCSETS2, &t) == 0;
}
