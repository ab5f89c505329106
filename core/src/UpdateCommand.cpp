#include "RunCommand.hpp"
#include "ScopeExit.hpp"
#include "velkor/FirmwareFile.hpp"

namespace velkor {

void TfUpdate::btPGMLoadClick() {
  if (commandRunning_) return;
  RunningFlag running(commandRunning_);
  surface_.ShowStatus("", StatusKind::Cleared);
  surface_.SetStatusColour(StatusColour::Neutral);

  TFirmwareFile file;
  const std::string fileName = surface_.FileName();
  if (!file.Open(fileName)) {
    Finish(Outcome::FileOpenError);
    surface_.ShowErrorBox(msg::FileOpenError);
    return;
  }
  ScopeExit level1([&] {
    file.Close();
    ClosePort();
  });
  const auto refuse = [this](Outcome outcome) {
    Finish(outcome);
    surface_.ShowErrorBox(Describe(outcome).text);
  };

  RunCommand([&] {
    if (gate_ != nullptr) {
      // Read once, here: the bytes the gate admits are the bytes sent.
      if (!file.Load(proto::kLargestFirmwareSize)) return refuse(Outcome::NotValidFile);
      if (!gate_->Admit(fileName, file.Loaded())) return refuse(Outcome::NotSigned);
    }
    if (!LinkToMC()) return;

    int code;
    if (MCInBootloaderStatus) {
      code = Response[0];
    } else {
      const proto::AppReply reply(Response.data());
      code = reply.ControllerCode();
      // Hexadecimal, as the version query reads it, so that 10 to 15 ("0A" to
      // "0F") are not refused.
      if (reply.Major() < 2) return refuse(Outcome::NotUpgradeable);
    }
    const int folded = NormalizeControllerCode(code);
    if (!SelectDeviceProfile(folded)) return refuse(Outcome::NotSupported);
    Notify(events::ProfileChosen{code, folded, profile_.Family, MCUCount, profile_.FirmwareSize,
                                 profile_.ProgramStart, profile_.ProgramEnd, profile_.IdOffset});

    DisableAllComponent();
    ScopeExit level2([this] { EnableAllComponent(); });

    if (file.Size() != profile_.FirmwareSize) return refuse(Outcome::NotValidFile);
    file.ReadAll(DataBuffer.data(), profile_.FirmwareSize);
    if (NormalizeFileCode(DataBuffer[static_cast<std::size_t>(profile_.IdOffset)]) != folded) {
      return refuse(Outcome::WrongFile);
    }

    if (WriteBufferedData()) {
      Finish(Outcome::Updated);
      surface_.ShowStatus(msg::UpdateComplete, StatusKind::Result);
      surface_.SetStatusColour(StatusColour::Lime);
      return;
    }
    // WriteBufferedData left its cause as the outcome.
    Finish(lastOutcome_);
    if (!surface_.StatusText().empty()) surface_.SetStatusColour(StatusColour::Red);
    surface_.ShowErrorBox(msg::UpdateFailed);
    surface_.SetStatusColour(StatusColour::Neutral);
    surface_.ShowStatus("", StatusKind::Cleared);
  });
}

}  // namespace velkor
