#include "ScopeExit.hpp"
#include "velkor/Errors.hpp"
#include "velkor/FirmwareFile.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

void TfUpdate::btPGMLoadClick() {
  if (commandRunning_) return;
  RunningFlag running(commandRunning_);
  surface_.SetStatusText("");
  surface_.SetStatusColour(StatusColour::Neutral);

  TFirmwareFile file;
  if (!file.Open(surface_.FileName())) {
    surface_.ShowErrorBox(msg::FileOpenError);
    return;
  }
  ScopeExit level1([&] {
    file.Close();
    port_.Close();
  });

  if (!LinkToMC()) return;

  int code;
  if (MCInBootloaderStatus) {
    code = Response[0];
  } else {
    const auto* r = reinterpret_cast<const char*>(Response.data());
    code = HexStrToInt(std::string_view(r + 5, 2));
    // Hexadecimal, as the version query reads it, so that 10 to 15 ("0A" to
    // "0F") are not refused.
    if (HexStrToInt(std::string_view(r + 1, 2)) < 2) {
      surface_.ShowErrorBox(msg::NotUpgradeable);
      return;
    }
  }
  const int folded = NormalizeControllerCode(code);
  if (!SelectDeviceProfile(folded)) {
    surface_.ShowErrorBox(msg::NotSupported);
    return;
  }

  DisableAllComponent();
  ScopeExit level2([this] { EnableAllComponent(); });

  if (file.Size() != profile_.FirmwareSize) {
    surface_.ShowErrorBox(msg::NotValidFile);
    return;
  }
  file.ReadAll(DataBuffer.data(), profile_.FirmwareSize);
  if (NormalizeFileCode(DataBuffer[static_cast<std::size_t>(profile_.IdOffset)]) != folded) {
    surface_.ShowErrorBox(msg::WrongFile);
    return;
  }

  if (WriteBufferedData()) {
    surface_.SetStatusText(msg::UpdateComplete);
    surface_.SetStatusColour(StatusColour::Lime);
    return;
  }
  if (!surface_.StatusText().empty()) surface_.SetStatusColour(StatusColour::Red);
  surface_.ShowErrorBox(msg::UpdateFailed);
  surface_.SetStatusColour(StatusColour::Neutral);
  surface_.SetStatusText("");
}

}  // namespace velkor
