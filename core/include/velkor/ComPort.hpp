// One serial communications device with fixed line settings and time-outs.
// It never raises and never shows anything: every operation reports through
// its result (Open false, Write/Read 0, queue counts -1 when not open).
#pragma once

#include <cstdint>
#include <string>

#include "velkor/PortId.hpp"
#include "velkor/platform.hpp"

namespace velkor {

class TCOMPort {
 public:
  std::u16string DeviceName;
  std::int32_t BaudRate = 0;
  THandle FHandle = 0;
  TDCB DCB;
  TCommTimeouts TimeOuts;
  bool Enabled = false;
  // What Open opens; DeviceName is its name in the device namespace.
  PortId Id;
  // Why the last Open failed; code 0 after an Open that succeeded, with the
  // platform's note on it, if any, as its text.
  OsError LastOpenError;
  // A write on the open port failed: the device has gone (unplugged, say).
  // Cleared by Open.
  bool LineLost = false;

  // Chooses the port the next Open opens: Id and DeviceName together.
  void SelectPort(const PortId& port);
  bool Open();
  void Close();
  std::uint32_t Write(const void* Buf, std::int32_t Count);
  std::uint32_t Read(void* Buf, std::int32_t Count);
  std::int32_t InQueCount();
  std::int32_t OutQueCount();
  void PurgeIn();
  void PurgeOut();
};

// The one port every command shares; created closed at 9600 baud.
extern TCOMPort SerialPort;

// "\\.\COM" + n, the device path of port n.
std::u16string ComDevicePath(std::int64_t n);

}  // namespace velkor
