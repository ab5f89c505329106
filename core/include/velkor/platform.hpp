// The platform seam: the Win32-shaped serial calls that TCOMPort makes, plus
// the clock and the sleep. Exactly one implementation is linked into each
// program (win32, posix or simulated), chosen by the build. Nothing here may
// use an OS type, so the same header serves every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/PortId.hpp"
#include "velkor/PortInfo.hpp"

namespace velkor {

using THandle = std::uintptr_t;
inline constexpr THandle INVALID_HANDLE_VALUE = ~THandle{0};

// Line settings record; members and bit layout as the Win32 DCB.
struct TDCB {
  std::uint32_t DCBlength = sizeof(TDCB);
  std::uint32_t BaudRate = 0;
  std::uint32_t fBinary : 1 = 0;
  std::uint32_t fParity : 1 = 0;
  std::uint32_t fOutxCtsFlow : 1 = 0;
  std::uint32_t fOutxDsrFlow : 1 = 0;
  std::uint32_t fDtrControl : 2 = 0;
  std::uint32_t fDsrSensitivity : 1 = 0;
  std::uint32_t fTXContinueOnXoff : 1 = 0;
  std::uint32_t fOutX : 1 = 0;
  std::uint32_t fInX : 1 = 0;
  std::uint32_t fErrorChar : 1 = 0;
  std::uint32_t fNull : 1 = 0;
  std::uint32_t fRtsControl : 2 = 0;
  std::uint32_t fAbortOnError : 1 = 0;
  std::uint32_t fDummy2 : 17 = 0;
  std::uint16_t wReserved = 0;
  std::uint16_t XonLim = 0;
  std::uint16_t XoffLim = 0;
  std::uint8_t ByteSize = 0;
  std::uint8_t Parity = 0;
  std::uint8_t StopBits = 0;
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
  std::uint16_t wReserved1 = 0;
};

inline constexpr std::uint32_t DTR_CONTROL_DISABLE = 0;
inline constexpr std::uint32_t RTS_CONTROL_DISABLE = 0;
inline constexpr std::uint8_t NOPARITY = 0;
inline constexpr std::uint8_t ONESTOPBIT = 0;

// Time-outs record; members as the Win32 COMMTIMEOUTS, in milliseconds.
struct TCommTimeouts {
  std::uint32_t ReadIntervalTimeout = 0;
  std::uint32_t ReadTotalTimeoutMultiplier = 0;
  std::uint32_t ReadTotalTimeoutConstant = 0;
  std::uint32_t WriteTotalTimeoutMultiplier = 0;
  std::uint32_t WriteTotalTimeoutConstant = 0;
};

// Queue counts as the Win32 COMSTAT reports them.
struct TComStat {
  std::uint32_t cbInQue = 0;
  std::uint32_t cbOutQue = 0;
};

enum class TEscape : std::uint32_t { SETRTS = 3, CLRRTS = 4 };

inline constexpr std::uint32_t PURGE_TXABORT = 0x01;
inline constexpr std::uint32_t PURGE_RXABORT = 0x02;
inline constexpr std::uint32_t PURGE_TXCLEAR = 0x04;
inline constexpr std::uint32_t PURGE_RXCLEAR = 0x08;

namespace os {

// Opens the communications device of `port` for exclusive, synchronous
// reading and writing (GENERIC_READ | GENERIC_WRITE, no sharing,
// OPEN_EXISTING). Returns INVALID_HANDLE_VALUE when it does not exist, is in
// use or refuses, with the reason in `error`. On success `error` has code 0
// and a text only where the platform notes something about the open (POSIX:
// the port is used without a lock file, whose folder cannot be written).
THandle OpenPort(const PortId& port, OsError& error);

// Every serial port the system knows, in COM number order, with the kind of
// device and the identity of a USB adapter, without opening any.
std::vector<PortInfo> ListPorts();
// For each of `ports`, another process that has its device open although
// the opens take every lock they take (POSIX: one that uses neither lock
// files, flock nor the terminal's exclusive mode), as a refused open would
// name it; code 0 where there is none or the port names no device. One walk
// of every process of the machine serves all of them: slow, so it is made
// where no pause, wait or gap of the protocol runs. All code 0 where our own
// lock and the exclusive open keep everyone out (Win32).
std::vector<OsError> FindOtherHolders(const std::vector<PortId>& ports);
// The device `port` names ("\\.\COM7", "/dev/ttyUSB0" ...); "" when its
// number names nothing.
std::string DevicePathOf(const PortId& port);
bool GetCommState(THandle h, TDCB& dcb);
bool SetCommState(THandle h, const TDCB& dcb);
bool GetCommTimeouts(THandle h, TCommTimeouts& t);
bool SetCommTimeouts(THandle h, const TCommTimeouts& t);
bool EscapeCommFunction(THandle h, TEscape f);
bool ClearCommError(THandle h, std::uint32_t& errors, TComStat& stat);
bool PurgeComm(THandle h, std::uint32_t flags);
bool ReadFile(THandle h, void* buf, std::uint32_t count, std::uint32_t& done);
bool WriteFile(THandle h, const void* buf, std::uint32_t count, std::uint32_t& done);
bool CloseHandle(THandle h);

// A monotonic clock in microseconds; unaffected by wall-clock changes.
std::int64_t MonotonicMicros();
// A plain pause until `untilUs` on MonotonicMicros: no window events are
// processed meanwhile.
void SleepUntil(std::int64_t untilUs);
inline void Sleep(std::uint32_t ms) { SleepUntil(MonotonicMicros() + std::int64_t{ms} * 1000); }
// Idles between two polls of a reply wait: returns when `awaited` bytes may
// be queued on h, when a window event is pending, or after at most maxMs (at
// least 1). A platform that cannot wait for input on h returns within 1 ms.
// `queued` is the receive count the poll just saw (-1 when not open).
void WaitForInput(THandle h, std::int32_t queued, std::int32_t awaited, std::uint32_t maxMs);
// What the reply wait now starting on h knows of its reply, for the idles of
// WaitForInput: when the awaited bytes should be complete (dueUs, on
// MonotonicMicros; 0 when nobody knows) and when the wait ends (deadlineUs).
// A platform may wake just before dueUs and look without sleeping for a
// short while, and end its last idle at the deadline itself rather than on a
// whole millisecond; one that cannot ignores this.
void ExpectInput(THandle h, std::int64_t dueUs, std::int64_t deadlineUs);

}  // namespace os
}  // namespace velkor
