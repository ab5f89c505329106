// <windows.h> for the platform layer. Include it after velkor/platform.hpp:
// its macros (INVALID_HANDLE_VALUE, NOPARITY, SETRTS ...) would rewrite the
// names that header declares.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <timeapi.h>
