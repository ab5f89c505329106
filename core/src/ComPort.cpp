/*
 * Turns a selected port into an open line with 8 data bits, no parity, one stop bit and no
 * handshaking, and moves bytes over it through the os calls. SelectPort and BaudRate touch no open
 * line; they take effect at the next Open. Enabled gates the rest: while it is false, reads,
 * writes and purges do nothing and the queue counts are -1.
 */
#include "velkor/ComPort.hpp"

#include "velkor/Text.hpp"

namespace velkor {

namespace {
TCOMPort MakeSerialPort() {
  TCOMPort p;
  p.BaudRate = 9600;
  return p;
}
}  // namespace

TCOMPort SerialPort = MakeSerialPort();

// 12 gives \\.\COM12; Win32 needs this prefix for numbers above 9.
std::u16string ComDevicePath(std::int64_t n) {
  std::u16string path = u"\\\\.\\COM";
  for (char c : std::to_string(n)) path.push_back(static_cast<char16_t>(c));
  return path;
}

void TCOMPort::SelectPort(const PortId& port) {
  Id = port;
  DeviceName = port.IsPath() ? Utf8ToUtf16(port.path) : ComDevicePath(port.number);
}

bool TCOMPort::Open() {
  // Reopening is how a new rate is applied, so the old handle is released first.
  if (Enabled) Close();
  LineLost = false;
  FHandle = os::OpenPort(Id, LastOpenError);
  if (FHandle == INVALID_HANDLE_VALUE) return false;

  // Read first, so that members not set below keep the device's values.
  os::GetCommState(FHandle, DCB);
  DCB.fOutxCtsFlow = 0;
  DCB.fOutxDsrFlow = 0;
  DCB.fDtrControl = DTR_CONTROL_DISABLE;
  DCB.fDsrSensitivity = 0;
  DCB.fTXContinueOnXoff = 1;
  DCB.fOutX = 0;
  DCB.fInX = 0;
  DCB.fErrorChar = 0;
  DCB.fNull = 0;
  DCB.fRtsControl = RTS_CONTROL_DISABLE;
  DCB.fAbortOnError = 0;
  DCB.ByteSize = 8;
  DCB.Parity = NOPARITY;
  DCB.StopBits = ONESTOPBIT;
  DCB.BaudRate = static_cast<std::uint32_t>(BaudRate);
  os::SetCommState(FHandle, DCB);

  os::GetCommTimeouts(FHandle, TimeOuts);
  // In Win32 terms a read ends after a 30 ms gap between bytes, or at 2 ms per requested byte plus
  // 500: at most 516 ms for 8 bytes.
  TimeOuts.ReadIntervalTimeout = 30;
  TimeOuts.ReadTotalTimeoutMultiplier = 2;
  TimeOuts.ReadTotalTimeoutConstant = 500;
  TimeOuts.WriteTotalTimeoutMultiplier = 2;
  TimeOuts.WriteTotalTimeoutConstant = 30;
  os::SetCommTimeouts(FHandle, TimeOuts);

  os::EscapeCommFunction(FHandle, TEscape::CLRRTS);
  Enabled = true;
  return true;
}

void TCOMPort::Close() {
  if (!Enabled) return;
  os::CloseHandle(FHandle);
  Enabled = false;
}

std::uint32_t TCOMPort::Write(const void* Buf, std::int32_t Count) {
  if (!Enabled || Count <= 0) return 0;
  std::uint32_t done = 0;
  // Only a failed call marks the line lost, until the next Open; a short write shows in the
  // returned count alone.
  if (!os::WriteFile(FHandle, Buf, static_cast<std::uint32_t>(Count), done)) {
    LineLost = true;
    return 0;
  }
  return done;
}

std::uint32_t TCOMPort::Read(void* Buf, std::int32_t Count) {
  if (!Enabled || Count <= 0) return 0;
  std::uint32_t done = 0;
  if (!os::ReadFile(FHandle, Buf, static_cast<std::uint32_t>(Count), done)) {
    return 0;
  }
  return done;
}

std::int32_t TCOMPort::InQueCount() {
  if (!Enabled) return -1;
  std::uint32_t errors = 0;
  TComStat stat;
  // A failed status query reads as "nothing has arrived yet": every caller
  // compares the count with the bytes it needs.
  if (!os::ClearCommError(FHandle, errors, stat)) return 0;
  return static_cast<std::int32_t>(stat.cbInQue);
}

std::int32_t TCOMPort::OutQueCount() {
  if (!Enabled) return -1;
  std::uint32_t errors = 0;
  TComStat stat;
  if (!os::ClearCommError(FHandle, errors, stat)) return 0;
  return static_cast<std::int32_t>(stat.cbOutQue);
}

void TCOMPort::PurgeIn() {
  if (Enabled) os::PurgeComm(FHandle, PURGE_RXABORT | PURGE_RXCLEAR);
}

void TCOMPort::PurgeOut() {
  if (Enabled) os::PurgeComm(FHandle, PURGE_TXABORT | PURGE_TXCLEAR);
}

}  // namespace velkor
