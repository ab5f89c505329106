#include <optional>
#include <vector>

#include "ScopeExit.hpp"
#include "velkor/Errors.hpp"
#include "velkor/Text.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

namespace {
constexpr std::int64_t kFirstScanPort = 1;
constexpr std::int64_t kLastScanPort = 255;
}  // namespace

// Only the first read goes to Response; later ones overwrite scratch. With full reads, 300 bytes
// arrive as 128 kept, then 128 and 44 dropped, and `last` is byte 300. A count of 0 or -1 reads
// nothing and leaves `last` alone.
std::int32_t TfUpdate::ReadKeepingHead(std::int32_t count, std::uint8_t& last) {
  std::int32_t left = count;
  std::int32_t total = 0;
  std::array<std::uint8_t, kResponseSize> scratch{};
  while (left > 0) {
    std::uint8_t* into = total == 0 ? Response.data() : scratch.data();
    const std::int32_t chunk = std::min<std::int32_t>(left, kResponseSize);
    const auto got = static_cast<std::int32_t>(ReadPort(into, chunk));
    // Without this, a read that yields nothing would repeat forever, as `left` would not shrink.
    if (got <= 0) break;
    last = into[got - 1];
    left -= got;
    total += got;
  }
  return total;
}

bool TfUpdate::Try_Auto_Baud() {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    // The high-speed option affects the first attempt only; the second falls back to the normal
    // wake-up rate.
    port_.BaudRate = attempt == 1 && surface_.HighSpeedOption() ? proto::kHighSpeedWakeUpRate
                                                                : proto::kWakeUpRate;
    const std::int32_t rate = port_.BaudRate;
    bool answered = false;
    try {
      std::uint8_t last = 0;
      OpenPort();
      Send(proto::kWakeUpChar);
      Send(proto::kWakeUpChar);
      Pause(proto::kWakeUpAnswerPause);
      // Only the final byte decides, so echoed characters ahead of the "." do no harm.
      answered = ReadAllQueued(last) > 0 && last == proto::kReplyEnd;
      ClosePort();
      if (!answered) {
        // The second half starts on a freshly opened port and puts a NUL before the pair.
        OpenPort();
        Send(proto::kNulByte);
        Pause(proto::kWakeUpNulPause);
        Send(proto::kWakeUpChar);
        Pause(proto::kWakeUpGapPause);
        Send(proto::kWakeUpChar);
        Pause(proto::kWakeUpAnswerPause);
        answered = ReadAllQueued(last) > 0 && last == proto::kReplyEnd;
        ClosePort();
      }
    } catch (const Cancelled&) {
      // A cancel must end the whole search, so it is passed on instead of counting as a failed
      // attempt.
      ClosePort();
      throw;
    } catch (const std::exception&) {
      // A failed attempt, whatever went wrong in it.
      ClosePort();
    }
    Notify(events::WakeUp{rate, attempt, answered});
    if (answered) return true;
  }
  return false;
}

void TfUpdate::ReportPortTried(bool opened, const OsError& why) {
  if (observer_ == nullptr) return;
  events::PortTried tried;
  tried.number = port_.Id.number;
  tried.name = portName_;
  tried.devicePath = os::DevicePathOf(port_.Id);
  tried.opened = opened;
  if (opened) {
    // After a successful open the text is a remark about it, not an error.
    tried.note = why.text;
  } else {
    tried.osErrorCode = why.code;
    tried.osErrorText = why.text;
  }
  Notify(std::move(tried));
}

bool TfUpdate::RefuseHeldPort() {
  if (!port_.Enabled) return false;
  const OsError holder = os::FindOtherHolders({port_.Id}).front();
  if (holder.code == 0) return false;
  ClosePort();
  ReportPortTried(false, holder);
  return true;
}

bool TfUpdate::ProbeEcho() {
  SimpleBusMode = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    PurgeInput();
    Send(proto::kEchoProbe);
    // CmdStr still holds the probe just sent, so the wait is for as many bytes as an echo would
    // return.
    if (AwaitReply(proto::kEchoProbeWait, static_cast<std::int32_t>(CmdStr.size()))) {
      std::uint8_t last = 0;
      SimpleBusMode = ReadAllQueued(last) > 0 && Response[0] == proto::kEchoProbe[0];
    } else {
      SimpleBusMode = false;
    }
    if (SimpleBusMode) break;
    Pause(proto::kEchoRetryPause);
    // Takes off an echo that came during the pause, after the last attempt too.
    std::uint8_t last = 0;
    ReadAllQueued(last);
  }
  Notify(events::EchoProbed{port_.BaudRate, SimpleBusMode});
  return SimpleBusMode;
}

// One rate on an open port: true when the bootloader or the application
// identified itself, with MCInBootloaderStatus telling which.
bool TfUpdate::ProbeRate() {
  // The result is not needed here: identification goes on with or without an echo, and
  // SimpleBusMode keeps the finding.
  ProbeEcho();
  Pause(proto::kBeforeIdentifyPause);
  PurgeInput();
  Send(proto::kIdentify);
  if (AwaitReply(proto::kIdentifyWait, proto::kIdentifyReplyLength)) {
    ReadPort(Response.data(), proto::kIdentifyReplyLength);
    // Two bytes without the closing "." rule out this rate; the application is not asked.
    if (Response[1] != proto::kReplyEnd) return false;
    MCInBootloaderStatus = true;
    return true;
  }
  // A lone byte left from the first request would otherwise count towards the eight awaited next.
  PurgeInput();
  Send(proto::kAppIdentify);
  if (!AwaitReply(proto::kAppIdentifyWait, proto::kAppReplyLength)) return false;
  ReadPort(Response.data(), proto::kAppReplyLength);
  if (!proto::AppReply(Response.data()).Terminated()) return false;
  MCInBootloaderStatus = false;
  return true;
}

void TfUpdate::ReportIdentified() {
  if (observer_ == nullptr) return;
  events::Identified e;
  e.bootloader = MCInBootloaderStatus;
  e.portName = portName_;
  e.rate = port_.BaudRate;
  e.echoing = SimpleBusMode;
  if (MCInBootloaderStatus) {
    // The bootloader sends the code as one raw byte, the application as two hexadecimal digits.
    e.controllerCode = Response[0];
  } else {
    const proto::AppReply reply(Response.data());
    e.versionDigits = reply.VersionDigits();
    // The commands raise a conversion error at their own steps; here a field
    // that does not convert is only absent.
    try {
      e.controllerCode = reply.ControllerCode();
      e.versionText = reply.VersionText();
    } catch (const ConvertError&) {
    }
  }
  Notify(std::move(e));
}

bool TfUpdate::LinkToMC() {
  bool result = false;
  profile_.Family = 0;
  profile_.AutoBaudOnEquals = false;
  surface_.HidePoorPortWarning();
  surface_.ShowStatus(msg::Connecting, StatusKind::Connecting);

  // The ports to try: 1 to 255, or the one the port text names.
  const bool scan = surface_.AutoDetect();
  std::int64_t first = kFirstScanPort;
  std::int64_t last = 0;
  std::optional<PortId> named;
  if (scan) {
    last = kLastScanPort;
  } else if ((named = PortFromWindowText(surface_.PortText()))) {
    first = last = named->number;
  }

  // A program that has a port open outside every lock gets no byte from
  // here: one search for all the ports to be tried, before anything is sent
  // and outside every pause and wait.
  std::vector<PortId> candidates;
  std::vector<bool> skipped;
  for (std::int64_t n = first; n <= last; ++n) {
    skipped.push_back(scan && ScanFilter && !ScanFilter(n));
    if (!skipped.back()) candidates.push_back(named ? *named : PortId{n, {}});
  }
  const std::vector<OsError> holders = os::FindOtherHolders(candidates);

  auto candidate = candidates.begin();
  auto holder = holders.begin();
  for (std::int64_t n = first; n <= last && !result; ++n) {
    if (skipped[static_cast<std::size_t>(n - first)]) {
      Notify(events::PortSkipped{n});
      continue;
    }
    ClosePort();
    port_.SelectPort(*candidate++);
    portName_ = port_.Id.Name();
    surface_.SetPortText(portName_);
    surface_.ProcessPendingEvents();
    const OsError& heldBy = *holder++;
    if (heldBy.code != 0) {
      ReportPortTried(false, heldBy);
      continue;
    }
    const bool opened = port_.Open();
    ReportPortTried(opened, port_.LastOpenError);
    if (!opened) continue;
    port_.Close();

    Try_Auto_Baud();

    for (std::int32_t rate : proto::kProbeRates) {
      port_.BaudRate = rate;
      Notify(events::RateTried{rate});
      OpenPort();
      ScopeExit closePort([this] { ClosePort(); });
      if (!ProbeRate()) continue;
      // Only now does another program on the line matter: it would take
      // replies, or send into the exchange. Such a port is refused, as its
      // open was before, and the scan goes on.
      if (RefuseHeldPort()) break;
      result = true;
      ReportIdentified();
      surface_.SetPortText(portName_);
      surface_.SetAutoDetect(false);
      surface_.DisablePortBox();
      break;
    }
  }

  surface_.ShowStatus("", StatusKind::Cleared);
  surface_.ProcessPendingEvents();
  if (!result) {
    if (surface_.AutoDetect()) surface_.SetPortText("COM1");
    Finish(Outcome::NoController);
    surface_.ShowErrorBox(msg::NoController);
    return false;
  }
  Finish(Outcome::ControllerFound);
  return true;
}

}  // namespace velkor
