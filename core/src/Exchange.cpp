#include <algorithm>
#include <cmath>

#include "velkor/Errors.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

TDeviceProfile DeviceProfile;

TfUpdate::TfUpdate(OperatorSurface& surface, TCOMPort& port, TDeviceProfile& profile)
    : DataBuffer(kDataBufferSize, 0), surface_(surface), port_(port), profile_(profile) {}

void TfUpdate::SetObserver(LoaderObserver* observer) { observer_ = observer; }

void TfUpdate::Emit(Event event) {
  event.timeUs = os::MonotonicMicros();
  observer_->OnEvent(event);
}

void TfUpdate::Finish(Outcome outcome) {
  lastOutcome_ = outcome;
  Notify(events::Finished{outcome});
}

namespace {
// A stop is looked for this often during a pause.
constexpr std::int64_t kStopCheckUs = 50'000;
}  // namespace

std::int64_t TfUpdate::BeginPause(const proto::Pause& pause) {
  Notify(events::Paused{pause.name, pause.ms});
  return os::MonotonicMicros() + std::int64_t{pause.ms} * 1000;
}

void TfUpdate::SleepTo(std::int64_t endUs) {
  for (;;) {
    CheckCancel();
    const std::int64_t now = os::MonotonicMicros();
    if (now >= endUs) return;
    os::SleepUntil(std::min(endUs, now + kStopCheckUs));
  }
}

void TfUpdate::Pause(const proto::Pause& pause) { SleepTo(BeginPause(pause)); }

void TfUpdate::PauseToEnd(const proto::Pause& pause) {
  Notify(events::Paused{pause.name, pause.ms});
  os::Sleep(pause.ms);
}

bool TfUpdate::OpenPort() {
  const bool ok = port_.Open();
  if (observer_ != nullptr) {
    Notify(events::PortOpened{portName_, port_.BaudRate, ok});
  }
  return ok;
}

void TfUpdate::ClosePort() {
  if (!port_.Enabled) return;
  port_.Close();
  Notify(events::PortClosed{});
}

void TfUpdate::PurgeInput() {
  if (!port_.Enabled) return;
  port_.PurgeIn();
  Notify(events::InputPurged{});
}

std::uint32_t TfUpdate::ReadPort(void* buf, std::int32_t count) {
  const std::uint32_t got = port_.Read(buf, count);
  if (got > 0 && observer_ != nullptr) {
    Notify(events::BytesRead{std::string(static_cast<const char*>(buf), got), port_.BaudRate});
  }
  return got;
}

void TfUpdate::SetRts(bool raise) {
  os::EscapeCommFunction(port_.FHandle, raise ? TEscape::SETRTS : TEscape::CLRRTS);
  Notify(events::RtsChanged{raise});
}

void TfUpdate::SendCmd(const std::string& ACmdStr) {
  // A closed port keeps the old handle value, which may name something else
  // by now: RTS changes on a closed port have no effect, so none are made.
  if (SimpleBusMode && port_.Enabled) SetRts(true);
  const bool lostBefore = port_.LineLost;
  const std::uint32_t sent = port_.Write(ACmdStr.data(), static_cast<std::int32_t>(ACmdStr.size()));
  lastWriteEndUs_ = sent > 0 ? os::MonotonicMicros() : 0;
  if (sent > 0 && observer_ != nullptr) {
    Notify(events::BytesWritten{ACmdStr.substr(0, sent), port_.BaudRate});
  }
  if (port_.LineLost && !lostBefore) Notify(events::LineLost{});
}

void TfUpdate::Send(std::string_view request) {
  CmdStr = request;
  SendCmd(CmdStr);
}

void TfUpdate::CheckCancel() {
  if (surface_.CancelRequested()) throw Cancelled(transferStarted_);
}

bool TfUpdate::WaitResponse(std::int32_t InQueCount, float TimeOutInSecs) {
  return AwaitReply(proto::ReplyWait{"reply", TimeOutInSecs}, InQueCount);
}

namespace {
// A character's time on the wire at `baud`, 10 bits (8N1).
std::int64_t CharUs(std::int32_t baud) { return baud > 0 ? 10'000'000 / baud : 0; }
}  // namespace

std::int64_t TfUpdate::ReplyDueUs(std::int32_t replyBytes) const {
  if (lastWriteEndUs_ == 0) return 0;
  // The median of the recent turnarounds: a reply picked up late now and
  // then does not move the next wake-up past its reply.
  const std::size_t seen = std::min(turnaroundsSeen_, turnaroundsUs_.size());
  std::int64_t turnaround = 0;
  if (seen > 0) {
    auto sorted = turnaroundsUs_;
    std::nth_element(sorted.begin(), sorted.begin() + seen / 2, sorted.begin() + seen);
    turnaround = sorted[seen / 2];
  }
  return lastWriteEndUs_ + turnaround + replyBytes * CharUs(port_.BaudRate);
}

void TfUpdate::NoteTurnaround(std::int64_t completeUs, std::int32_t replyBytes) {
  const std::int64_t us = completeUs - lastWriteEndUs_ - replyBytes * CharUs(port_.BaudRate);
  turnaroundsUs_[turnaroundsSeen_++ % turnaroundsUs_.size()] = std::max<std::int64_t>(us, 0);
}

bool TfUpdate::AwaitReply(const proto::ReplyWait& wait, std::int32_t InQueCount,
                          std::int64_t afterStopUs) {
  Response.fill(0);
  const auto echoLength = static_cast<std::int32_t>(CmdStr.size());
  const std::int32_t expected = InQueCount + (SimpleBusMode ? echoLength : 0);
  Notify(events::WaitStarted{wait.name, expected, wait.seconds});
  // Monotonic, so a clock change cannot stretch or cut a wait.
  const std::int64_t deadline =
      os::MonotonicMicros() + std::llround(static_cast<double>(wait.seconds) * 1e6);
  if (port_.Enabled) os::ExpectInput(port_.FHandle, ReplyDueUs(InQueCount), deadline);
  bool rtsRaised = SimpleBusMode && port_.Enabled;
  // Only a reply seen coming after its write tells the controller's
  // turnaround; one already queued at the first look tells nothing.
  bool replyAwaited = false;
  std::int64_t stopUs = -1;  // when a stop was first seen
  for (;;) {
    surface_.ProcessPendingEvents();
    const std::int32_t q = port_.InQueCount();
    if (SimpleBusMode && q >= echoLength && port_.Enabled) {
      // Dropped at every poll once the echo is complete; reported once.
      if (rtsRaised) {
        SetRts(false);
        rtsRaised = false;
      } else {
        os::EscapeCommFunction(port_.FHandle, TEscape::CLRRTS);
      }
    }
    if (q >= expected) {
      if (replyAwaited && lastWriteEndUs_ != 0) NoteTurnaround(os::MonotonicMicros(), InQueCount);
      lastWriteEndUs_ = 0;
      if (SimpleBusMode) {
        // The echo can be longer than Response: keep its head, drop the rest.
        std::uint8_t last = 0;
        ReadKeepingHead(echoLength, last);
      }
      Notify(events::WaitEnded{wait.name, true, q});
      return true;
    }
    replyAwaited = true;
    const std::int64_t now = os::MonotonicMicros();
    // A stop ends the wait once the queue has been looked at, or once the
    // reply a stop must still hear has had its time.
    if (surface_.CancelRequested()) {
      if (stopUs < 0) stopUs = now;
      if (now - stopUs >= afterStopUs || now > deadline) throw Cancelled(transferStarted_);
    } else if (now > deadline) {
      lastWriteEndUs_ = 0;
      Notify(events::WaitEnded{wait.name, false, q});
      return false;
    }
    // Whole milliseconds left, rounded down: an idle of the window's own
    // timers must not outlast the deadline; the last part is the platform's.
    const std::int64_t end = stopUs < 0 ? deadline : std::min(deadline, stopUs + afterStopUs);
    const std::int64_t leftMs = std::max<std::int64_t>((end - now) / 1000, 1);
    // While RTS is up the idle ends once the echo is in, so that RTS drops
    // before the controller answers; the rest is awaited after that.
    const std::int32_t awaited = rtsRaised && q < echoLength ? echoLength : expected;
    surface_.IdleUntilInput(
        port_.FHandle, q, awaited,
        static_cast<std::uint32_t>(std::clamp<std::int64_t>(surface_.IdleLimitMs(), 1, leftMs)));
  }
}

void TfUpdate::DisableAllComponent() {
  surface_.SetControlEnabled(Control::btPGMLoad, false);
  surface_.SetControlEnabled(Control::btVersion, false);
  surface_.SetControlEnabled(Control::btSelectPGMFile, false);
  surface_.SetControlEnabled(Control::ePGMFileName, false);
}

void TfUpdate::EnableAllComponent() {
  if (!surface_.FileName().empty()) surface_.SetControlEnabled(Control::btPGMLoad, true);
  surface_.SetControlEnabled(Control::btVersion, true);
  surface_.SetControlEnabled(Control::btSelectPGMFile, true);
  surface_.SetControlEnabled(Control::ePGMFileName, true);
}

}  // namespace velkor
