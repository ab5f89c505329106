// How long the loader's waits take on a real line, and what they cost: a
// reply wait that gets nothing, discovery on a port that never answers, and
// an auto-detect scan with no port at all. COM numbers resolve only through
// links in temporary folders, so no real device is ever opened.
#include <cstdlib>

#include "Cases.hpp"
#include "RecordingSurface.hpp"
#include "velkor/f_Update.hpp"
#include "velkor/testing/LinkedPorts.hpp"
#include "velkor/testing/Pty.hpp"

namespace velkor {
namespace {

using bench::Case;
using bench::Cost;
using bench::Measure;
using testing::LinkedPorts;
using testing::Pty;

// The loader with a window that does nothing, on its own port object.
struct Loader {
  testing::RecordingSurface surface;
  TCOMPort port;
  TDeviceProfile profile;
  TfUpdate update{surface, port, profile};
};

// A five-second reply wait on an open port that nothing answers, idling as a
// front end with window events (1 ms) or without them (the command line).
Cost UnansweredWait(std::uint32_t idleLimitMs) {
  Pty pty;
  Loader loader;
  loader.surface.idleLimitMs = idleLimitMs;
  loader.port.SelectPort(PortId{0, pty.SlavePath()});
  loader.port.BaudRate = 9600;
  if (!loader.port.Open()) std::abort();
  const Cost cost = Measure([&] { loader.update.WaitResponse(8, 5.0f); });
  loader.port.Close();
  return cost;
}

// Discovery on one named port that opens and never answers.
Cost SilentPortDiscovery() {
  LinkedPorts ports;
  Pty pty;
  ports.Link(9, pty.SlavePath());
  Loader loader;
  loader.surface.autoDetect = false;
  loader.surface.portText = "COM9";
  return Measure([&] { loader.update.LinkToMC(); });
}

// Auto-detect over COM1 to COM255 when no COM number names a device.
Cost EmptyScan() {
  LinkedPorts ports;
  Loader loader;
  loader.surface.autoDetect = true;
  return Measure([&] { loader.update.LinkToMC(); });
}

// The idles alone, for five seconds: what this machine charges for waking
// once a millisecond, the floor under the reply wait's CPU time.
Cost IdleFloor() {
  Pty pty;
  TCOMPort port;
  port.SelectPort(PortId{0, pty.SlavePath()});
  if (!port.Open()) std::abort();
  const Cost cost = Measure([&] {
    const std::int64_t end = os::MonotonicMicros() + 5000000;
    while (os::MonotonicMicros() < end) os::WaitForInput(port.FHandle, 0, 1, 1);
  });
  port.Close();
  return cost;
}

const Case kCases[] = {
    {"unanswered 5.0 s wait, command line", [] { return UnansweredWait(kWindowlessIdleLimitMs); },
     "5.0 s wall, under 0.1 s CPU",
     [](const Cost& c) {
       return c.wallSeconds >= 5.0 && c.wallSeconds < 5.1 && c.cpuSeconds < 0.1;
     }},
    {"unanswered 5.0 s wait, window", [] { return UnansweredWait(1); },
     "5.0 s wall, well under a core",
     [](const Cost& c) {
       return c.wallSeconds >= 5.0 && c.wallSeconds < 5.1 && c.cpuSeconds < 0.5;
     }},
    {"discovery on a silent port", SilentPortDiscovery, "2.58 s wall",
     [](const Cost& c) { return c.wallSeconds >= 2.58 && c.wallSeconds < 2.7; }},
    {"scan of COM1..COM255, no device", EmptyScan, "a fraction of a second",
     [](const Cost& c) { return c.wallSeconds < 0.5; }},
    {"reference: 5.0 s of 1 ms idles", IdleFloor, "none, the floor of the reply wait", nullptr},
};

}  // namespace
}  // namespace velkor

int main(int argc, char** argv) {
  // Even a scan that escaped its own link folder would meet only links.
  velkor::testing::LinkedPorts isolated;
  return velkor::bench::RunCases(argc, argv, velkor::kCases);
}
