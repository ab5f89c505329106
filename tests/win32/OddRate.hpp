// A rate off the standard list, set apart from pty_peer.cpp: the kernel's
// termios2 header clashes with <termios.h>.
#pragma once

// Sets the terminal `fd` to 12345 baud. False when the kernel refuses.
bool SetOddRate(int fd);
