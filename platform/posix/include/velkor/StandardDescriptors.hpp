// Descriptors 0 to 2 of a program started with one of them closed (`>&-`,
// some service managers): the next open would take the free number, and a
// status text meant for stdout would then be written into that file.
#pragma once

namespace velkor::posix {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is not open. Call
// first thing in main, before anything else is opened. False when /dev/null
// cannot be opened (the program should not go on).
bool KeepStandardDescriptorsOpen();

}  // namespace velkor::posix
