#include <optional>

#include "ScopeExit.hpp"
#include "velkor/Errors.hpp"
#include "velkor/Text.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

namespace {
constexpr std::int32_t kRates[] = {115200, 38400, 9600};
}  // namespace

std::int32_t TfUpdate::ReadKeepingHead(std::int32_t count, std::uint8_t& last) {
  std::int32_t left = count;
  std::int32_t total = 0;
  std::array<std::uint8_t, kResponseSize> scratch{};
  while (left > 0) {
    std::uint8_t* into = total == 0 ? Response.data() : scratch.data();
    const std::int32_t chunk = std::min<std::int32_t>(left, kResponseSize);
    const auto got = static_cast<std::int32_t>(port_.Read(into, chunk));
    if (got <= 0) break;
    last = into[got - 1];
    left -= got;
    total += got;
  }
  return total;
}

bool TfUpdate::Try_Auto_Baud() {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    port_.BaudRate = attempt == 1 && surface_.HighSpeedOption() ? 38400 : 9600;
    try {
      std::uint8_t last = 0;
      port_.Open();
      CmdStr = "U";
      SendCmd(CmdStr);
      CmdStr = "U";
      SendCmd(CmdStr);
      os::Sleep(100);
      bool answered = ReadAllQueued(last) > 0 && last == '.';
      port_.Close();
      if (answered) return true;

      port_.Open();
      CmdStr = std::string(1, '\0');
      SendCmd(CmdStr);
      os::Sleep(20);
      CmdStr = "U";
      SendCmd(CmdStr);
      os::Sleep(20);
      CmdStr = "U";
      SendCmd(CmdStr);
      os::Sleep(100);
      answered = ReadAllQueued(last) > 0 && last == '.';
      port_.Close();
      if (answered) return true;
    } catch (const Cancelled&) {
      port_.Close();
      throw;
    } catch (const std::exception&) {
      // A failed attempt, whatever went wrong in it.
      port_.Close();
    }
  }
  return false;
}

bool TfUpdate::ProbeEcho() {
  SimpleBusMode = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    port_.PurgeIn();
    CmdStr = ".";
    SendCmd(CmdStr);
    if (WaitResponse(static_cast<std::int32_t>(CmdStr.size()), 0.1f)) {
      std::uint8_t last = 0;
      SimpleBusMode = ReadAllQueued(last) > 0 && Response[0] == '.';
    } else {
      SimpleBusMode = false;
    }
    if (SimpleBusMode) break;
    os::Sleep(100);
    std::uint8_t last = 0;
    ReadAllQueued(last);
  }
  return SimpleBusMode;
}

// One rate on an open port: true when the bootloader or the application
// identified itself, with MCInBootloaderStatus telling which.
bool TfUpdate::ProbeRate() {
  ProbeEcho();
  os::Sleep(100);
  port_.PurgeIn();
  CmdStr = "I1.";
  SendCmd(CmdStr);
  if (WaitResponse(2, 0.1f)) {
    port_.Read(Response.data(), 2);
    if (Response[1] != '.') return false;
    MCInBootloaderStatus = true;
    return true;
  }
  port_.PurgeIn();
  CmdStr = ":e1\r";
  SendCmd(CmdStr);
  if (!WaitResponse(8, 0.1f)) return false;
  port_.Read(Response.data(), 8);
  if (Response[7] != '\r') return false;
  MCInBootloaderStatus = false;
  return true;
}

bool TfUpdate::LinkToMC() {
  bool result = false;
  profile_.Family = 0;
  profile_.AutoBaudOnEquals = false;
  surface_.HidePoorPortWarning();
  surface_.SetStatusText(msg::Connecting);

  // The ports to try: 1 to 255, or the one the port text names.
  std::int64_t first = 1;
  std::int64_t last = 0;
  std::optional<PortId> named;
  if (surface_.AutoDetect()) {
    last = 255;
  } else if ((named = PortFromWindowText(surface_.PortText()))) {
    first = last = named->number;
  }

  for (std::int64_t n = first; n <= last && !result; ++n) {
    port_.Close();
    port_.SelectPort(named ? *named : PortId{n, {}});
    const std::string name = port_.Id.Name();
    surface_.SetPortText(name);
    surface_.ProcessPendingEvents();
    port_.Open();
    if (!port_.Enabled) continue;
    port_.Close();

    Try_Auto_Baud();

    for (std::int32_t rate : kRates) {
      port_.BaudRate = rate;
      port_.Open();
      ScopeExit closePort([this] { port_.Close(); });
      if (!ProbeRate()) continue;
      result = true;
      surface_.SetPortText(name);
      surface_.SetAutoDetect(false);
      surface_.DisablePortBox();
      break;
    }
  }

  surface_.SetStatusText("");
  surface_.ProcessPendingEvents();
  if (!result) {
    if (surface_.AutoDetect()) surface_.SetPortText("COM1");
    surface_.ShowErrorBox(msg::NoController);
  }
  return result;
}

}  // namespace velkor
