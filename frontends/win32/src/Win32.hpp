// <windows.h> for this program. Include it after every velkor header: its
// macros (INVALID_HANDLE_VALUE, NOPARITY, SETRTS ...) would rewrite names
// those headers declare.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
