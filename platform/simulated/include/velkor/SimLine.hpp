// The simulated platform: COM numbers that are in-process lines to
// controller models, on a virtual clock. Sleeps and deadlines cost no real
// time; RTS, DTR, rates and every byte on the line can be observed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velkor/ControllerModel.hpp"
#include "velkor/PortId.hpp"

namespace velkor::sim {

struct WireEvent {
  std::int64_t atUs;
  enum class Kind { Open, Close, Write, Rts, Dtr, Baud, Purge } kind;
  std::string bytes;   // Write: the bytes sent
  bool level = false;  // Rts/Dtr: the new level
  std::uint32_t baud = 0;
  bool rtsAtWrite = false;  // Write: RTS while the bytes went out
};

// What a reply wait told the platform of its reply (os::ExpectInput).
struct InputHint {
  std::int64_t atUs;  // when the wait started
  std::int64_t dueUs;
  std::int64_t deadlineUs;
};

// Resets the line: no devices, the clock at 0, the logs empty.
void ResetLine();
// COM n is a line to `model` (not owned; it must outlive its use).
void AttachController(int comNumber, ControllerModel& model);
// COM n opens but nothing answers.
void AttachSilentPort(int comNumber);
// COM n exists but every open fails (held by another program).
void AttachBusyPort(int comNumber);
// Unplugs COM n: reads and writes on an open handle fail from now on.
void Unplug(int comNumber);

std::int64_t NowUs();
// Every port an open was tried on, in order, whether or not it opened.
const std::vector<PortId>& OpenAttempts();
const std::vector<WireEvent>& Events(int comNumber);
bool Rts(int comNumber);
bool Dtr(int comNumber);
bool IsOpen(int comNumber);
// Handles currently open on any port (0 when every command cleaned up).
int OpenHandles();
// Every hint given on the port, in order.
const std::vector<InputHint>& InputHints(int comNumber);

}  // namespace velkor::sim
