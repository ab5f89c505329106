#include "ScopeExit.hpp"
#include "velkor/Errors.hpp"
#include "velkor/Text.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

namespace {
std::string Chars(const std::array<std::uint8_t, kResponseSize>& r, std::size_t at, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(r.data() + at), n);
}

// Major and minor from two hexadecimal digits each, then the code characters
// as they stand.
std::string VersionText(const std::array<std::uint8_t, kResponseSize>& r) {
  const int major = HexStrToInt(Chars(r, 1, 2));
  const int minor = HexStrToInt(Chars(r, 3, 2));
  return std::to_string(major) + "." + std::to_string(minor) + "." + AnsiToUtf8(Chars(r, 5, 2));
}
}  // namespace

void TfUpdate::btVersionClick() {
  if (commandRunning_) return;
  RunningFlag running(commandRunning_);
  DisableAllComponent();
  surface_.SetStatusColour(StatusColour::Neutral);
  ScopeExit enable([this] { EnableAllComponent(); });
  surface_.SetStatusText("");

  if (!LinkToMC()) return;

  std::string text;
  if (MCInBootloaderStatus) {
    text = msg::BootloaderVersion;
  } else {
    port_.Open();
    ScopeExit closePort([this] { port_.Close(); });
    CmdStr = ":e1\r";
    SendCmd(CmdStr);
    if (WaitResponse(8, 0.5f)) {
      port_.Read(Response.data(), 8);
      text = VersionText(Response);
    }
  }
  surface_.SetStatusText(text);
}

}  // namespace velkor
