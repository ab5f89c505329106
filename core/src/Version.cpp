/*
 * Answers a version click by linking to the controller and showing either a fixed bootloader text
 * or the version in the application's reply. The outcome starts as NoVersionReply and changes only
 * once there is an answer, so a timeout leaves an empty text and that outcome.
 */
#include "RunCommand.hpp"
#include "ScopeExit.hpp"
#include "velkor/Errors.hpp"
#include "velkor/f_Update.hpp"

namespace velkor {

void TfUpdate::btVersionClick() {
  if (commandRunning_) return;
  RunningFlag running(commandRunning_);
  DisableAllComponent();
  surface_.SetStatusColour(StatusColour::Neutral);
  ScopeExit enable([this] { EnableAllComponent(); });
  RunCommand([this] {
    surface_.ShowStatus("", StatusKind::Cleared);

    if (!LinkToMC()) return;

    std::string text;
    Outcome outcome = Outcome::NoVersionReply;
    if (MCInBootloaderStatus) {
      text = msg::BootloaderVersion;
      outcome = Outcome::BootloaderAnswered;
    } else {
      OpenPort();
      // The guard closes the port whether or not the full reply arrives within kVersionWait.
      ScopeExit closePort([this] { ClosePort(); });
      Send(proto::kAppIdentify);
      if (AwaitReply(proto::kVersionWait, proto::kAppReplyLength)) {
        ReadPort(Response.data(), proto::kAppReplyLength);
        text = proto::AppReply(Response.data()).VersionText();
        outcome = Outcome::VersionShown;
      }
    }
    surface_.ShowStatus(text, text.empty() ? StatusKind::Cleared : StatusKind::Result);
    Finish(outcome);
  });
}

}  // namespace velkor
