// <windows.h> for the tests, after the velkor headers (its macros would
// rewrite names they declare).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
