// velkor::os on the Win32 API. Our records are converted member by member,
// so their layout never has to match. A port's handle is opened for
// overlapped I/O, which lets a reply wait sleep until a byte arrives; every
// read and write still runs to its end before it returns, as on a handle
// opened for synchronous I/O.
#include "velkor/Win32Ports.hpp"
#include "velkor/platform.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "WindowsApi.hpp"
#include "WindowsText.hpp"

namespace velkor::os {

namespace {

HANDLE ToHandle(THandle h) { return reinterpret_cast<HANDLE>(h); }

// Copies every member but DCBlength; our record and the native DCB share
// their member names, so one copy serves both directions.
template <typename From, typename To>
void CopyDcb(const From& in, To& out) {
  out.BaudRate = in.BaudRate;
  out.fBinary = in.fBinary;
  out.fParity = in.fParity;
  out.fOutxCtsFlow = in.fOutxCtsFlow;
  out.fOutxDsrFlow = in.fOutxDsrFlow;
  out.fDtrControl = in.fDtrControl;
  out.fDsrSensitivity = in.fDsrSensitivity;
  out.fTXContinueOnXoff = in.fTXContinueOnXoff;
  out.fOutX = in.fOutX;
  out.fInX = in.fInX;
  out.fErrorChar = in.fErrorChar;
  out.fNull = in.fNull;
  out.fRtsControl = in.fRtsControl;
  out.fAbortOnError = in.fAbortOnError;
  out.fDummy2 = in.fDummy2;
  out.wReserved = in.wReserved;
  out.XonLim = in.XonLim;
  out.XoffLim = in.XoffLim;
  out.ByteSize = in.ByteSize;
  out.Parity = in.Parity;
  out.StopBits = in.StopBits;
  out.XonChar = in.XonChar;
  out.XoffChar = in.XoffChar;
  out.ErrorChar = in.ErrorChar;
  out.EofChar = in.EofChar;
  out.EvtChar = in.EvtChar;
  out.wReserved1 = in.wReserved1;
}

// Reply waits idle a millisecond at a time and the protocol's pauses are 20
// to 500 ms, which the default 15.6 ms tick would stretch: every program on
// this platform asks for the 1 ms timer for as long as it runs.
const bool kTimerResolution = [] {
  ::timeBeginPeriod(1);
  std::atexit([] { ::timeEndPeriod(1); });
  return true;
}();

using win32::LastError;
using win32::Wide;

// What the platform keeps of an open port besides its handle.
struct Port {
  HANDLE handle = INVALID_HANDLE_VALUE;
  HANDLE transferDone = nullptr;  // the reads and writes of the callers
  HANDLE aheadDone = nullptr;     // the read ahead of a reply wait
  // A reply wait reads one byte ahead, which ends the wait when it arrives;
  // the bytes read ahead go to the next reads first.
  OVERLAPPED ahead{};
  bool aheadPending = false;
  unsigned char aheadByte = 0;
  std::string readAhead;
  // The line rate and time-outs as last applied: writes last their wire time.
  std::uint32_t baud = 0;
  COMMTIMEOUTS timeouts{};

  HANDLE lock = nullptr;  // PortLock's object

  Port() = default;
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() {
    if (transferDone != nullptr) ::CloseHandle(transferDone);
    if (aheadDone != nullptr) ::CloseHandle(aheadDone);
    if (lock != nullptr) ::CloseHandle(lock);
  }
};

// Our own programs never share a port, whatever the system grants (under
// Wine a second exclusive open succeeds): a named object per port, taken
// before the open. It lives as long as a handle to it, so it goes with the
// port, and with a program that ends or dies.
class PortLock {
 public:
  PortLock(const std::string& device, OsError& error) {
    // "\\.\COM7", "COM7" and "com7" are one port; a name holds no "\".
    std::string name = device.starts_with("\\\\.\\") ? device.substr(4) : device;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
      return c == '\\' ? '/' : static_cast<char>(std::toupper(c));
    });
    ::SetLastError(ERROR_SUCCESS);
    handle_ = ::CreateMutexW(nullptr, FALSE, Wide("Global\\velkor-loader-port-" + name).c_str());
    const DWORD why = ::GetLastError();
    // Denied: another user's program made it.
    if (why == ERROR_ALREADY_EXISTS || (handle_ == nullptr && why == ERROR_ACCESS_DENIED)) {
      Release();
      error = {ERROR_ACCESS_DENIED, "in use by another program"};
    } else if (handle_ == nullptr) {
      error = LastError();
    }
  }
  ~PortLock() { Release(); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;
  bool Held() const { return handle_ != nullptr; }
  HANDLE Take() { return std::exchange(handle_, nullptr); }

 private:
  void Release() {
    if (handle_ != nullptr) ::CloseHandle(std::exchange(handle_, nullptr));
  }
  HANDLE handle_ = nullptr;
};

// The open ports by handle. A record stays where it is while its port is
// open: a pending read ahead points into it.
struct PortTable {
  std::mutex lock;
  std::map<THandle, std::unique_ptr<Port>> ports;
};

PortTable& Ports() {
  static PortTable table;
  return table;
}

Port* FindPort(THandle h) {
  PortTable& t = Ports();
  std::lock_guard guard(t.lock);
  const auto it = t.ports.find(h);
  return it == t.ports.end() ? nullptr : it->second.get();
}

// Runs one overlapped transfer to its end, or for at most waitMs, after which
// it is cancelled with what it has moved so far.
bool Transfer(Port& p, bool write, void* buf, DWORD count, DWORD& done, DWORD waitMs = INFINITE) {
  done = 0;
  OVERLAPPED o{};
  o.hEvent = p.transferDone;
  const BOOL started = write ? ::WriteFile(p.handle, buf, count, nullptr, &o)
                             : ::ReadFile(p.handle, buf, count, nullptr, &o);
  if (!started && ::GetLastError() != ERROR_IO_PENDING) return false;
  if (waitMs != INFINITE && ::WaitForSingleObject(p.transferDone, waitMs) == WAIT_TIMEOUT) {
    ::CancelIoEx(p.handle, &o);
  }
  DWORD n = 0;
  const BOOL ok = ::GetOverlappedResult(p.handle, &o, &n, TRUE);
  done = n;
  return ok != FALSE || ::GetLastError() == ERROR_OPERATION_ABORTED;
}

// Takes the read ahead's byte once it has ended; with `cancel`, ends it
// first. True when it has ended.
bool EndReadAhead(Port& p, bool cancel) {
  if (!p.aheadPending) return true;
  if (cancel) ::CancelIoEx(p.handle, &p.ahead);
  DWORD n = 0;
  if (!::GetOverlappedResult(p.handle, &p.ahead, &n, cancel ? TRUE : FALSE) &&
      ::GetLastError() == ERROR_IO_INCOMPLETE) {
    return false;
  }
  p.aheadPending = false;
  if (n > 0) p.readAhead.push_back(static_cast<char>(p.aheadByte));
  return true;
}

// Moves what the driver holds into the read ahead, then reads one more byte
// ahead: that read ends when the next byte arrives, or at the read time-out.
void StartReadAhead(Port& p) {
  DWORD errors = 0;
  COMSTAT stat{};
  if (::ClearCommError(p.handle, &errors, &stat) && stat.cbInQue > 0) {
    std::string bytes(stat.cbInQue, '\0');
    DWORD n = 0;
    Transfer(p, false, bytes.data(), stat.cbInQue, n);
    p.readAhead.append(bytes, 0, n);
  }
  p.ahead = OVERLAPPED{};
  p.ahead.hEvent = p.aheadDone;
  if (::ReadFile(p.handle, &p.aheadByte, 1, nullptr, &p.ahead) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    p.aheadPending = true;
  }
}

// The receive count with what was read ahead.
std::uint32_t Queued(Port& p, DWORD driverCount) {
  EndReadAhead(p, false);
  return driverCount + static_cast<std::uint32_t>(p.readAhead.size());
}

// For waits on the wire: Sleep keeps to whole timer ticks, so the last
// stretch is spent yielding.
void PauseUntil(std::int64_t untilUs) {
  for (;;) {
    const std::int64_t left = untilUs - MonotonicMicros();
    if (left <= 0) return;
    if (left > 2500) {
      ::Sleep(static_cast<DWORD>(left / 1000 - 2));
    } else {
      ::SwitchToThread();
    }
  }
}

// A plain wait for window messages, with nothing to wait for on the line.
void WaitForMessages(DWORD ms) {
  ::MsgWaitForMultipleObjectsEx(0, nullptr, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

}  // namespace

std::string DevicePathOf(const PortId& port) {
  return port.IsPath() ? port.path : "\\\\.\\COM" + std::to_string(port.number);
}

std::vector<PortInfo> ListPorts() { return win32::ListComPorts(); }

THandle OpenPort(const PortId& port, OsError& error) {
  error = {};
  const std::string device = DevicePathOf(port);
  PortLock lock(device, error);
  if (!lock.Held()) return reinterpret_cast<THandle>(INVALID_HANDLE_VALUE);
  const std::wstring name = Wide(device);
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastError();
    return reinterpret_cast<THandle>(INVALID_HANDLE_VALUE);
  }
  auto p = std::make_unique<Port>();
  p->handle = h;
  p->lock = lock.Take();
  // A name can open something that is no communications device (Wine, with
  // its ports hidden, opens a stand-in for every COM number, which answers
  // no call of the line); that is no port. A driver that refuses to report
  // its settings still has a port.
  DCB dcb{};
  dcb.DCBlength = sizeof(DCB);
  const bool settings = ::GetCommState(h, &dcb) != FALSE;
  const OsError refused = settings ? OsError{} : LastError();
  COMMPROP properties{};
  if (!settings && !::GetCommProperties(h, &properties)) {
    error = refused;
    ::CloseHandle(h);
    return reinterpret_cast<THandle>(INVALID_HANDLE_VALUE);
  }
  if (settings) p->baud = dcb.BaudRate;
  ::GetCommTimeouts(h, &p->timeouts);
  p->transferDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  p->aheadDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (p->transferDone == nullptr || p->aheadDone == nullptr) {
    error = LastError();
    ::CloseHandle(h);
    return reinterpret_cast<THandle>(INVALID_HANDLE_VALUE);
  }
  const auto handle = reinterpret_cast<THandle>(h);
  PortTable& t = Ports();
  std::lock_guard guard(t.lock);
  t.ports[handle] = std::move(p);
  return handle;
}

// The port's lock and CreateFileW's exclusive open keep everyone out.
std::vector<OsError> FindOtherHolders(const std::vector<PortId>& ports) {
  return std::vector<OsError>(ports.size());
}

bool GetCommState(THandle h, TDCB& dcb) {
  DCB native{};
  native.DCBlength = sizeof(DCB);
  if (!::GetCommState(ToHandle(h), &native)) return false;
  CopyDcb(native, dcb);
  return true;
}

bool SetCommState(THandle h, const TDCB& dcb) {
  DCB native{};
  native.DCBlength = sizeof(DCB);
  CopyDcb(dcb, native);
  if (!::SetCommState(ToHandle(h), &native)) return false;
  if (Port* p = FindPort(h)) p->baud = dcb.BaudRate;
  return true;
}

bool GetCommTimeouts(THandle h, TCommTimeouts& t) {
  COMMTIMEOUTS native{};
  if (!::GetCommTimeouts(ToHandle(h), &native)) return false;
  t.ReadIntervalTimeout = native.ReadIntervalTimeout;
  t.ReadTotalTimeoutMultiplier = native.ReadTotalTimeoutMultiplier;
  t.ReadTotalTimeoutConstant = native.ReadTotalTimeoutConstant;
  t.WriteTotalTimeoutMultiplier = native.WriteTotalTimeoutMultiplier;
  t.WriteTotalTimeoutConstant = native.WriteTotalTimeoutConstant;
  return true;
}

bool SetCommTimeouts(THandle h, const TCommTimeouts& t) {
  COMMTIMEOUTS native{};
  native.ReadIntervalTimeout = t.ReadIntervalTimeout;
  native.ReadTotalTimeoutMultiplier = t.ReadTotalTimeoutMultiplier;
  native.ReadTotalTimeoutConstant = t.ReadTotalTimeoutConstant;
  native.WriteTotalTimeoutMultiplier = t.WriteTotalTimeoutMultiplier;
  native.WriteTotalTimeoutConstant = t.WriteTotalTimeoutConstant;
  if (!::SetCommTimeouts(ToHandle(h), &native)) return false;
  if (Port* p = FindPort(h)) p->timeouts = native;
  return true;
}

bool EscapeCommFunction(THandle h, TEscape f) {
  return ::EscapeCommFunction(ToHandle(h), static_cast<DWORD>(f)) != FALSE;
}

bool ClearCommError(THandle h, std::uint32_t& errors, TComStat& stat) {
  DWORD nativeErrors = 0;
  COMSTAT native{};
  Port* p = FindPort(h);
  if (p == nullptr || !::ClearCommError(p->handle, &nativeErrors, &native)) return false;
  errors = nativeErrors;
  stat.cbInQue = Queued(*p, native.cbInQue);
  stat.cbOutQue = native.cbOutQue;
  return true;
}

bool PurgeComm(THandle h, std::uint32_t flags) {
  Port* p = FindPort(h);
  if (p == nullptr) return false;
  if ((flags & (PURGE_RXABORT | PURGE_RXCLEAR)) != 0) {
    EndReadAhead(*p, true);
    p->readAhead.clear();
  }
  return ::PurgeComm(p->handle, flags) != FALSE;
}

bool ReadFile(THandle h, void* buf, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  Port* p = FindPort(h);
  if (p == nullptr) return false;
  if (count == 0) return true;
  EndReadAhead(*p, true);
  auto* bytes = static_cast<char*>(buf);
  const auto taken = static_cast<std::uint32_t>(std::min<std::size_t>(count, p->readAhead.size()));
  std::copy_n(p->readAhead.data(), taken, bytes);
  p->readAhead.erase(0, taken);
  if (taken == count) {
    done = taken;
    return true;
  }
  // Bytes read ahead began this read: the driver's part of it waits only
  // as long as the interval time-out lets a read wait for its next byte.
  const DWORD interval = p->timeouts.ReadIntervalTimeout;
  const DWORD waitMs = taken > 0 && interval != 0 && interval != MAXDWORD ? interval : INFINITE;
  DWORD n = 0;
  const bool ok = Transfer(*p, false, bytes + taken, count - taken, n, waitMs);
  done = taken + n;
  return ok || taken > 0;
}

bool WriteFile(THandle h, const void* buf, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  Port* p = FindPort(h);
  if (p == nullptr) return false;
  if (count == 0) return true;
  const std::int64_t start = MonotonicMicros();
  const std::uint64_t limitMs = std::uint64_t{p->timeouts.WriteTotalTimeoutMultiplier} * count +
                                p->timeouts.WriteTotalTimeoutConstant;
  const std::int64_t limit =
      limitMs == 0 ? INT64_MAX : start + static_cast<std::int64_t>(limitMs) * 1000;
  DWORD sent = 0;
  if (!Transfer(*p, true, const_cast<void*>(buf), count, sent)) return false;
  // A write ends when its bytes have left, and the protocol times its pauses
  // from then. A USB adapter's driver (and Wine) completes it as soon as it
  // holds them: wait for its queue to empty.
  for (;;) {
    DWORD errors = 0;
    COMSTAT stat{};
    if (!::ClearCommError(p->handle, &errors, &stat)) return false;
    if (stat.cbOutQue == 0) break;
    if (MonotonicMicros() >= limit) {
      // Timed out: what has not left is dropped, as the driver drops it.
      ::PurgeComm(p->handle, PURGE_TXABORT | PURGE_TXCLEAR);
      done = sent - std::min<DWORD>(sent, stat.cbOutQue);
      return true;
    }
    ::Sleep(1);
  }
  // An empty queue still leaves the characters their wire time: 10 bits
  // each at 8N1.
  if (p->baud != 0) {
    const std::int64_t wire =
        static_cast<std::int64_t>((std::uint64_t{sent} * 10'000'000 + p->baud - 1) / p->baud);
    PauseUntil(std::min(start + wire, limit));
  }
  done = sent;
  return true;
}

bool CloseHandle(THandle h) {
  std::unique_ptr<Port> p;
  {
    PortTable& t = Ports();
    std::lock_guard guard(t.lock);
    const auto it = t.ports.find(h);
    if (it != t.ports.end()) {
      p = std::move(it->second);
      t.ports.erase(it);
    }
  }
  if (p != nullptr) EndReadAhead(*p, true);
  return ::CloseHandle(ToHandle(h)) != FALSE;
}

std::int64_t MonotonicMicros() {
  static const std::int64_t frequency = [] {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    return static_cast<std::int64_t>(f.QuadPart);
  }();
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  const std::int64_t ticks = now.QuadPart;
  // Split so that ticks * 1e6 cannot overflow after long uptimes.
  return ticks / frequency * 1'000'000 + ticks % frequency * 1'000'000 / frequency;
}

void SleepUntil(std::int64_t untilUs) {
  const std::int64_t left = untilUs - MonotonicMicros();
  if (left > 0) ::Sleep(static_cast<DWORD>((left + 999) / 1000));
}

// The waits here end on the system's own timer; a hint would not sharpen them.
void ExpectInput(THandle, std::int64_t, std::int64_t) {}

void WaitForInput(THandle h, std::int32_t queued, std::int32_t awaited, std::uint32_t maxMs) {
  const DWORD limit = std::max<std::uint32_t>(maxMs, 1);
  Port* p = FindPort(h);
  // Nothing can arrive on a port that is not open.
  if (p == nullptr || queued < 0) return WaitForMessages(limit);
  if (queued >= awaited) return;
  DWORD errors = 0;
  COMSTAT stat{};
  if (!::ClearCommError(p->handle, &errors, &stat)) return WaitForMessages(1);
  // Bytes that came since the caller looked: it looks again at once.
  if (Queued(*p, stat.cbInQue) != static_cast<std::uint32_t>(queued)) return;
  if (!p->aheadPending) {
    StartReadAhead(*p);
    if (EndReadAhead(*p, false)) {
      // Ended at once: a byte came meanwhile, or the driver took no read or
      // times reads out at once, and is polled.
      if (p->readAhead.size() <= static_cast<std::size_t>(queued)) WaitForMessages(1);
      return;
    }
  }
  // Window messages end the wait as well, for the caller to process.
  ::MsgWaitForMultipleObjectsEx(1, &p->aheadDone, limit, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  EndReadAhead(*p, false);
}

}  // namespace velkor::os
