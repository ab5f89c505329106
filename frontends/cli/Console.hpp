// The few console facilities that differ between Windows and POSIX: whether
// an output is a terminal and how wide, and turning Ctrl-C into a request to
// stop.
#pragma once

#include <csignal>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace velkor::cli {

inline volatile std::sig_atomic_t gInterruptSignal = 0;

extern "C" inline void OnInterrupt(int signo) {
  gInterruptSignal = signo;
#ifdef _WIN32
  // The runtime resets a handler to the default once it has run.
  std::signal(signo, OnInterrupt);
#endif
}

// The signal stays caught: the running wait notices the flag within a
// millisecond and the core then sends the abort request and closes the port,
// which a second, fatal Ctrl-C would skip. A dropped terminal (SIGHUP) and a
// service manager's stop (SIGTERM) end the command the same way. A reader
// that went away (SIGPIPE) does not stop a transfer: the writes to it fail
// with EPIPE and the command goes on to its end quietly.
inline void InstallInterruptHandler() {
#ifdef _WIN32
  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
#else
  struct sigaction sa {};
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
#endif
}

inline bool Interrupted() { return gInterruptSignal != 0; }
inline int InterruptSignal() { return gInterruptSignal; }

inline bool IsTerminal(std::FILE* out) {
#ifdef _WIN32
  return _isatty(_fileno(out)) != 0;
#else
  return isatty(fileno(out)) != 0;
#endif
}

// Descriptors 0 to 2 open before anything else is (ConsolePosix.cpp,
// ConsoleWin32.cpp); false when that cannot be done.
bool KeepStandardDescriptorsOpen();

// Whether `stream` writes to the plain file at `path` (UTF-8), which must
// then not be opened again for writing.
bool IsSameFile(std::FILE* stream, const std::string& path);

// The terminal's width in columns now, 0 when unknown (ConsolePosix.cpp,
// ConsoleWin32.cpp).
int TerminalColumns(std::FILE* out);
// Its height in lines now, 0 when unknown.
int TerminalLines(std::FILE* out);

}  // namespace velkor::cli
