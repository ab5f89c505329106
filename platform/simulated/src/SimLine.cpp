// The platform calls over in-process lines to controller models, on a
// virtual clock: nothing here ever waits in real time. Single-threaded, like
// the loader that uses it.
#include "velkor/SimLine.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <deque>
#include <map>

#include "velkor/platform.hpp"

namespace velkor::sim {
namespace {

struct Port {
  enum class Kind { Controller, Silent, Busy } kind = Kind::Silent;
  ControllerModel* model = nullptr;
  bool open = false;
  bool unplugged = false;
  bool rts = false;
  bool dtr = false;
  THandle handle = INVALID_HANDLE_VALUE;
  TDCB dcb = DriverDefaults();
  TCommTimeouts timeouts;
  std::uint32_t lastBaudLogged = 0;
  std::deque<std::uint8_t> rx;
  std::vector<std::uint8_t> arrived;  // Deliver's, kept for its storage
  std::vector<WireEvent> events;
  std::vector<InputHint> hints;

  // What a fresh driver reports: 9600 8N1 with DTR and RTS on.
  static TDCB DriverDefaults() {
    TDCB d;
    d.BaudRate = 9600;
    d.fBinary = 1;
    d.fDtrControl = 1;
    d.fRtsControl = 1;
    d.ByteSize = 8;
    d.XonLim = 2048;
    d.XoffLim = 512;
    d.XonChar = 0x11;
    d.XoffChar = 0x13;
    return d;
  }
};

struct Line {
  std::int64_t nowUs = 0;
  std::map<int, Port> ports;
  std::map<THandle, int> handles;
  THandle nextHandle = 0x100;
  std::vector<PortId> attempts;
};

Line& TheLine() {
  static Line line;
  return line;
}

WireEvent& Log(Port& p, WireEvent::Kind kind) {
  WireEvent e{};
  e.atUs = TheLine().nowUs;
  e.kind = kind;
  return p.events.emplace_back(std::move(e));
}

void SetRts(Port& p, bool level) {
  if (p.rts == level) return;
  p.rts = level;
  Log(p, WireEvent::Kind::Rts).level = level;
}

void SetDtr(Port& p, bool level) {
  if (p.dtr == level) return;
  p.dtr = level;
  Log(p, WireEvent::Kind::Dtr).level = level;
}

// The lines follow the DCB's control fields: 1 (enable) raises them.
void ApplyLines(Port& p) {
  SetDtr(p, p.dcb.fDtrControl == 1);
  SetRts(p, p.dcb.fRtsControl == 1);
}

Port& PortFor(int comNumber) { return TheLine().ports[comNumber]; }

Port* OpenPort(THandle h) {
  auto& line = TheLine();
  const auto it = line.handles.find(h);
  return it == line.handles.end() ? nullptr : &line.ports[it->second];
}

// Moves the model's bytes that are due by now into the receive queue.
void Deliver(Port& p) {
  if (p.model == nullptr || p.unplugged) return;
  p.arrived.clear();
  p.model->Collect(TheLine().nowUs, p.arrived);
  p.rx.insert(p.rx.end(), p.arrived.begin(), p.arrived.end());
}

std::optional<std::int64_t> NextDue(const Port& p) {
  if (p.model == nullptr || p.unplugged) return std::nullopt;
  return p.model->NextDueUs();
}

}  // namespace

void ResetLine() { TheLine() = Line{}; }

void AttachController(int comNumber, ControllerModel& model) {
  Port& p = PortFor(comNumber);
  p.kind = Port::Kind::Controller;
  p.model = &model;
}

void AttachSilentPort(int comNumber) { PortFor(comNumber).kind = Port::Kind::Silent; }

void AttachBusyPort(int comNumber) { PortFor(comNumber).kind = Port::Kind::Busy; }

void Unplug(int comNumber) {
  Port& p = PortFor(comNumber);
  p.unplugged = true;
  p.rx.clear();
  if (p.model != nullptr) p.model->DropPending();
}

std::int64_t NowUs() { return TheLine().nowUs; }

const std::vector<PortId>& OpenAttempts() { return TheLine().attempts; }

const std::vector<WireEvent>& Events(int comNumber) {
  static const std::vector<WireEvent> kNone;
  const auto& ports = TheLine().ports;
  const auto it = ports.find(comNumber);
  return it == ports.end() ? kNone : it->second.events;
}

bool Rts(int comNumber) {
  const auto& ports = TheLine().ports;
  const auto it = ports.find(comNumber);
  return it != ports.end() && it->second.rts;
}

bool Dtr(int comNumber) {
  const auto& ports = TheLine().ports;
  const auto it = ports.find(comNumber);
  return it != ports.end() && it->second.dtr;
}

bool IsOpen(int comNumber) {
  const auto& ports = TheLine().ports;
  const auto it = ports.find(comNumber);
  return it != ports.end() && it->second.open;
}

int OpenHandles() { return static_cast<int>(TheLine().handles.size()); }

const std::vector<InputHint>& InputHints(int comNumber) {
  static const std::vector<InputHint> kNone;
  const auto& ports = TheLine().ports;
  const auto it = ports.find(comNumber);
  return it == ports.end() ? kNone : it->second.hints;
}

}  // namespace velkor::sim

namespace velkor::os {

using sim::Port;
using sim::TheLine;
using sim::WireEvent;

namespace {
// The line's port of a COM number; a device path names nothing here.
std::map<int, Port>::iterator Find(const PortId& port) {
  auto& ports = TheLine().ports;
  if (port.IsPath() || port.number < 1 || port.number > INT_MAX) return ports.end();
  return ports.find(static_cast<int>(port.number));
}
}  // namespace

std::string DevicePathOf(const PortId& port) {
  if (Find(port) == TheLine().ports.end()) return {};
  return "\\\\.\\COM" + std::to_string(port.number);
}

// The lines the tests have attached, by COM number; the system knows
// nothing more of them.
std::vector<PortInfo> ListPorts() {
  std::vector<PortInfo> ports;
  for (const auto& [number, port] : TheLine().ports) {
    PortInfo info;
    info.comNumber = number;
    info.devicePath = "COM" + std::to_string(number);
    ports.push_back(std::move(info));
  }
  return ports;
}

THandle OpenPort(const PortId& port, OsError& error) {
  auto& line = TheLine();
  line.attempts.push_back(port);
  error = {};
  const auto it = Find(port);
  if (it == line.ports.end()) {
    error = {2, "no such port"};
    return INVALID_HANDLE_VALUE;
  }
  Port& p = it->second;
  if (p.kind == Port::Kind::Busy || p.open || p.unplugged) {
    error = {5, "in use"};
    return INVALID_HANDLE_VALUE;
  }
  p.open = true;
  p.handle = line.nextHandle++;
  p.rx.clear();
  line.handles[p.handle] = it->first;
  sim::Log(p, WireEvent::Kind::Open);
  sim::ApplyLines(p);
  return p.handle;
}

// The simulated line has no other programs.
std::vector<OsError> FindOtherHolders(const std::vector<PortId>& ports) {
  return std::vector<OsError>(ports.size());
}

bool GetCommState(THandle h, TDCB& dcb) {
  Port* p = sim::OpenPort(h);
  if (p == nullptr) return false;
  dcb = p->dcb;
  return true;
}

bool SetCommState(THandle h, const TDCB& dcb) {
  Port* p = sim::OpenPort(h);
  if (p == nullptr || dcb.BaudRate == 0) return false;
  p->dcb = dcb;
  if (dcb.BaudRate != p->lastBaudLogged) {
    p->lastBaudLogged = dcb.BaudRate;
    sim::Log(*p, WireEvent::Kind::Baud).baud = dcb.BaudRate;
  }
  sim::ApplyLines(*p);
  return true;
}

bool GetCommTimeouts(THandle h, TCommTimeouts& t) {
  Port* p = sim::OpenPort(h);
  if (p == nullptr) return false;
  t = p->timeouts;
  return true;
}

bool SetCommTimeouts(THandle h, const TCommTimeouts& t) {
  Port* p = sim::OpenPort(h);
  if (p == nullptr) return false;
  p->timeouts = t;
  return true;
}

bool EscapeCommFunction(THandle h, TEscape f) {
  Port* p = sim::OpenPort(h);
  if (p == nullptr || p->unplugged) return false;
  if (f != TEscape::SETRTS && f != TEscape::CLRRTS) return false;
  // Logged at every call: the loader drops RTS at every poll once an echo
  // is complete, and tests count how it drives the line.
  p->rts = f == TEscape::SETRTS;
  sim::Log(*p, WireEvent::Kind::Rts).level = p->rts;
  return true;
}

bool ClearCommError(THandle h, std::uint32_t& errors, TComStat& stat) {
  Port* p = sim::OpenPort(h);
  if (p == nullptr || p->unplugged) return false;
  sim::Deliver(*p);
  errors = 0;
  stat.cbInQue = static_cast<std::uint32_t>(p->rx.size());
  stat.cbOutQue = 0;  // writes are synchronous
  return true;
}

bool PurgeComm(THandle h, std::uint32_t flags) {
  Port* p = sim::OpenPort(h);
  if (p == nullptr || p->unplugged) return false;
  if (flags & (PURGE_RXCLEAR | PURGE_RXABORT)) {
    sim::Deliver(*p);
    p->rx.clear();
  }
  sim::Log(*p, WireEvent::Kind::Purge);
  return true;
}

// Win32 read time-outs: return at `count` bytes, when the interval between
// two bytes passes ReadIntervalTimeout, or when the total time passes
// multiplier * count + constant.
bool ReadFile(THandle h, void* buf, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  Port* p = sim::OpenPort(h);
  if (p == nullptr || p->unplugged) return false;
  auto& now = TheLine().nowUs;
  const TCommTimeouts& t = p->timeouts;
  auto* out = static_cast<std::uint8_t*>(buf);
  const auto take = [&] {
    while (done < count && !p->rx.empty()) {
      out[done++] = p->rx.front();
      p->rx.pop_front();
    }
  };

  sim::Deliver(*p);
  take();
  if (done == count || count == 0) return true;
  // MAXDWORD interval with no totals: return at once with what there is.
  if (t.ReadIntervalTimeout == 0xFFFFFFFFu && t.ReadTotalTimeoutMultiplier == 0 &&
      t.ReadTotalTimeoutConstant == 0) {
    return true;
  }
  const bool total = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
  const std::int64_t totalEnd =
      now + 1000LL * (static_cast<std::int64_t>(t.ReadTotalTimeoutMultiplier) * count +
                      t.ReadTotalTimeoutConstant);
  std::int64_t lastByteUs = now;
  while (done < count) {
    std::optional<std::int64_t> end;
    if (total) end = totalEnd;
    if (t.ReadIntervalTimeout != 0 && done > 0) {
      const std::int64_t gapEnd = lastByteUs + 1000LL * t.ReadIntervalTimeout;
      end = end ? std::min(*end, gapEnd) : gapEnd;
    }
    const auto next = sim::NextDue(*p);
    if (next && (!end || *next <= *end)) {
      now = std::max(now, *next);
      sim::Deliver(*p);
      lastByteUs = now;
      take();
      continue;
    }
    // Nothing more arrives in time (or ever, which would block a real port
    // for good: the simulation returns rather than hang the test).
    if (end) now = std::max(now, *end);
    break;
  }
  return true;
}

// Synchronous, as on Windows: returns once the bytes have left at the DCB's
// rate, so the clock moves on by their wire time.
bool WriteFile(THandle h, const void* buf, std::uint32_t count, std::uint32_t& done) {
  done = 0;
  Port* p = sim::OpenPort(h);
  if (p == nullptr || p->unplugged) return false;
  const auto* bytes = static_cast<const std::uint8_t*>(buf);
  WireEvent& e = sim::Log(*p, WireEvent::Kind::Write);
  e.bytes.assign(reinterpret_cast<const char*>(bytes), count);
  e.rtsAtWrite = p->rts;
  auto& now = TheLine().nowUs;
  const std::uint32_t baud = p->dcb.BaudRate;
  if (p->model != nullptr) p->model->Receive(bytes, count, baud, now);
  now += (static_cast<std::int64_t>(count) * 10'000'000 + baud - 1) / baud;
  done = count;
  return true;
}

bool CloseHandle(THandle h) {
  auto& line = TheLine();
  const auto it = line.handles.find(h);
  if (it == line.handles.end()) return false;
  Port& p = line.ports[it->second];
  line.handles.erase(it);
  p.open = false;
  p.rx.clear();
  if (p.model != nullptr) p.model->DropPending();  // nobody listens any more
  sim::Log(p, WireEvent::Kind::Close);
  sim::SetRts(p, false);
  sim::SetDtr(p, false);
  return true;
}

std::int64_t MonotonicMicros() { return TheLine().nowUs; }

void SleepUntil(std::int64_t untilUs) { TheLine().nowUs = std::max(TheLine().nowUs, untilUs); }

// The idles below already end when the next byte is due.
void ExpectInput(THandle h, std::int64_t dueUs, std::int64_t deadlineUs) {
  if (Port* p = sim::OpenPort(h)) p->hints.push_back({TheLine().nowUs, dueUs, deadlineUs});
}

void WaitForInput(THandle h, std::int32_t, std::int32_t, std::uint32_t maxMs) {
  auto& now = TheLine().nowUs;
  std::int64_t until = now + std::int64_t{std::max<std::uint32_t>(maxMs, 1)} * 1000;
  if (Port* p = sim::OpenPort(h)) {
    sim::Deliver(*p);
    if (const auto next = sim::NextDue(*p)) until = std::min(until, *next);
  }
  now = until;
}

}  // namespace velkor::os
