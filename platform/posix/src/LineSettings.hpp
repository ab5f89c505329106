// Line settings between the DCB record and termios.
#pragma once

#include <termios.h>

#include "velkor/platform.hpp"

namespace velkor::posix {

// Raw 8N1: nothing translated, echoed, signalled or flow-controlled; reads
// never block in the driver (VMIN 0, VTIME 0), the read loop does the waiting.
void MakeRaw(termios& t);

// The termios part of a DCB: rate, frame and flow control. Other members
// keep the values `dcb` already holds.
void ReadLine(const termios& t, TDCB& dcb);

// Writes the DCB's rate, frame and flow control into `t`; false when termios
// cannot express them (a rate it has no name for, 5.5 stop bits, mark parity,
// DTR or RTS handshakes it has no control for).
bool WriteLine(const TDCB& dcb, termios& t);

}  // namespace velkor::posix
