// What the loader does, as data: the observer beside the OperatorSurface.
// The command line builds its verbose output, its wire trace and its JSON on
// it; the Win32 window only notes when a reply wait starts. Every event
// carries the monotonic time at which it happened.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "velkor/Outcome.hpp"

namespace velkor {

namespace events {

// A port of the scan, or the one port named, and whether it opened. A port
// refused later, as another program holds it, is reported again, as an open
// that failed.
struct PortTried {
  std::int64_t number = 0;  // COM number; 0 for a device path
  std::string name;         // "COM7" or the path
  std::string devicePath;   // what the platform opened, when known
  bool opened = false;
  int osErrorCode = 0;  // errno or GetLastError of a failed open
  std::string osErrorText;
  std::string note;  // what the platform noted about an open that succeeded
};
// A port the scan skipped without opening it.
struct PortSkipped {
  std::int64_t number = 0;
};
struct RateTried {
  std::int32_t rate = 0;
};
struct WakeUp {
  std::int32_t rate = 0;
  int attempt = 0;  // 1 or 2
  bool answered = false;
};
struct EchoProbed {
  std::int32_t rate = 0;
  bool echoing = false;
};
struct Identified {
  bool bootloader = false;
  std::optional<int> controllerCode;  // absent when the reply's digits do not convert
  std::string versionDigits;          // application: reply bytes 1 to 4
  std::string versionText;            // application: as MC Version shows it, when it converts
  std::string portName;
  std::int32_t rate = 0;
  bool echoing = false;
};
struct ProfileChosen {
  int controllerCode = 0;
  int foldedCode = 0;
  std::uint8_t family = 0;
  std::uint8_t mcuCount = 0;
  std::int32_t firmwareSize = 0, programStart = 0, programEnd = 0, idOffset = 0;
};
// The range sent to every MCU, after the erased tail was trimmed.
struct TransferPlanned {
  std::int32_t programStart = 0;
  std::int32_t transferEnd = 0;
  std::int32_t blockSize = 0;
  std::int32_t blocksPerMcu = 0;
};
struct McuStarted {
  int mcu = 0;
  int mcuCount = 0;
};
struct McuFinished {
  int mcu = 0;
  bool ok = false;
};
struct BlockSent {
  int mcu = 0;
  std::int32_t offset = 0;  // of the block's first byte
  std::int32_t bytes = 0;
  std::uint32_t checksum = 0;
};
struct BlockAnswered {
  int mcu = 0;
  std::int32_t offset = 0;
  bool complete = false;  // the reply arrived and ended with "."
  std::uint32_t checksum = 0;
  bool checksumOk = false;
  int nulRemoved = 0;
  bool nulRepaired = false;
};
struct Progress {
  int percent = 0;
  int mcu = 0;
  int mcuCount = 0;
};
// The line itself, for a wire trace.
struct PortOpened {
  std::string name;
  std::int32_t rate = 0;
  bool ok = false;
};
struct PortClosed {};
// A write to the port failed: the device has gone (an adapter unplugged).
struct LineLost {};
struct BytesWritten {
  std::string bytes;
  std::int32_t rate = 0;
};
struct BytesRead {
  std::string bytes;
  std::int32_t rate = 0;
};
struct InputPurged {};
struct RtsChanged {
  bool raised = false;
};
struct Paused {
  std::string_view what;
  std::uint32_t ms = 0;
};
struct WaitStarted {
  std::string_view what;
  std::int32_t expected = 0;  // bytes awaited, echo included
  float seconds = 0;
};
struct WaitEnded {
  std::string_view what;
  bool met = false;
  std::int32_t queued = 0;
};
struct Finished {
  Outcome outcome = Outcome::None;
};

using Payload =
    std::variant<PortTried, PortSkipped, RateTried, WakeUp, EchoProbed, Identified, ProfileChosen,
                 TransferPlanned, McuStarted, McuFinished, BlockSent, BlockAnswered, Progress,
                 PortOpened, PortClosed, LineLost, BytesWritten, BytesRead, InputPurged, RtsChanged,
                 Paused, WaitStarted, WaitEnded, Finished>;

}  // namespace events

struct Event {
  std::int64_t timeUs = 0;  // os::MonotonicMicros
  events::Payload data;
};

class LoaderObserver {
 public:
  virtual ~LoaderObserver() = default;
  virtual void OnEvent(const Event& event) { (void)event; }
};

}  // namespace velkor
