#include <algorithm>
#include <cmath>

#include "velkor/Errors.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

TDeviceProfile DeviceProfile;

TfUpdate::TfUpdate(OperatorSurface& surface, TCOMPort& port, TDeviceProfile& profile)
    : DataBuffer(kDataBufferSize, 0), surface_(surface), port_(port), profile_(profile) {}

void TfUpdate::SendCmd(const std::string& ACmdStr) {
  // A closed port keeps the old handle value, which may name something else
  // by now: RTS changes on a closed port have no effect, so none are made.
  if (SimpleBusMode && port_.Enabled) os::EscapeCommFunction(port_.FHandle, TEscape::SETRTS);
  port_.Write(ACmdStr.data(), static_cast<std::int32_t>(ACmdStr.size()));
}

void TfUpdate::CheckCancel() {
  if (surface_.CancelRequested()) throw Cancelled(transferStarted_);
}

bool TfUpdate::WaitResponse(std::int32_t InQueCount, float TimeOutInSecs) {
  Response.fill(0);
  const auto echoLength = static_cast<std::int32_t>(CmdStr.size());
  const std::int32_t expected = InQueCount + (SimpleBusMode ? echoLength : 0);
  // Monotonic, so a clock change cannot stretch or cut a wait.
  const std::int64_t deadline =
      os::MonotonicMicros() + std::llround(static_cast<double>(TimeOutInSecs) * 1e6);
  for (;;) {
    surface_.ProcessPendingEvents();
    CheckCancel();
    const std::int32_t q = port_.InQueCount();
    if (SimpleBusMode && q >= echoLength && port_.Enabled) {
      os::EscapeCommFunction(port_.FHandle, TEscape::CLRRTS);
    }
    if (q >= expected) {
      if (SimpleBusMode) {
        // The echo can be longer than Response: keep its head, drop the rest.
        std::uint8_t last = 0;
        ReadKeepingHead(echoLength, last);
      }
      return true;
    }
    const std::int64_t now = os::MonotonicMicros();
    if (now > deadline) return false;
    const std::int64_t leftMs = (deadline - now) / 1000 + 1;
    surface_.IdleUntilInput(
        port_.FHandle, q,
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
