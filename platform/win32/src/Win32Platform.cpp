// velkor::os on the Win32 API: each call passes straight through. Our records
// are converted member by member, so their layout never has to match.
#include "velkor/platform.hpp"

#include <cstdlib>
#include <string>

#include "WindowsApi.hpp"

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

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

OsError LastError() {
  const DWORD code = ::GetLastError();
  char* text = nullptr;
  const DWORD n = ::FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string message(text != nullptr ? text : "", n);
  if (text != nullptr) ::LocalFree(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(code);
  return {static_cast<int>(code), message};
}

}  // namespace

std::string DevicePathOf(const PortId& port) {
  return port.IsPath() ? port.path : "\\\\.\\COM" + std::to_string(port.number);
}

THandle OpenPort(const PortId& port, OsError& error) {
  error = {};
  const std::wstring name = Wide(DevicePathOf(port));
  HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    error = LastError();
  } else {
    // A name can open something that is no communications device (Wine, with
    // its ports hidden, opens a stand-in for every COM number); that is no
    // port.
    DCB probe{};
    probe.DCBlength = sizeof(DCB);
    if (!::GetCommState(h, &probe)) {
      error = LastError();
      ::CloseHandle(h);
      h = INVALID_HANDLE_VALUE;
    }
  }
  return reinterpret_cast<THandle>(h);
}

// CreateFileW opened the device with no sharing: nobody else has it.
bool FindOtherHolder(THandle, OsError&) { return false; }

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
  return ::SetCommState(ToHandle(h), &native) != FALSE;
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
  return ::SetCommTimeouts(ToHandle(h), &native) != FALSE;
}

bool EscapeCommFunction(THandle h, TEscape f) {
  return ::EscapeCommFunction(ToHandle(h), static_cast<DWORD>(f)) != FALSE;
}

bool ClearCommError(THandle h, std::uint32_t& errors, TComStat& stat) {
  DWORD nativeErrors = 0;
  COMSTAT native{};
  if (!::ClearCommError(ToHandle(h), &nativeErrors, &native)) return false;
  errors = nativeErrors;
  stat.cbInQue = native.cbInQue;
  stat.cbOutQue = native.cbOutQue;
  return true;
}

bool PurgeComm(THandle h, std::uint32_t flags) { return ::PurgeComm(ToHandle(h), flags) != FALSE; }

bool ReadFile(THandle h, void* buf, std::uint32_t count, std::uint32_t& done) {
  DWORD n = 0;
  const bool ok = ::ReadFile(ToHandle(h), buf, count, &n, nullptr) != FALSE;
  done = n;
  return ok;
}

bool WriteFile(THandle h, const void* buf, std::uint32_t count, std::uint32_t& done) {
  DWORD n = 0;
  const bool ok = ::WriteFile(ToHandle(h), buf, count, &n, nullptr) != FALSE;
  done = n;
  return ok;
}

bool CloseHandle(THandle h) { return ::CloseHandle(ToHandle(h)) != FALSE; }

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

void Sleep(std::uint32_t ms) { ::Sleep(ms); }

void WaitForInput(THandle, std::int32_t, std::int32_t, std::uint32_t) {
  // A synchronous port handle cannot be waited on for input, so the wait is
  // bounded at 1 ms; it ends early when a window message arrives, which the
  // caller processes at its next poll.
  ::MsgWaitForMultipleObjectsEx(0, nullptr, 1, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

}  // namespace velkor::os
