// How a command of the loader ended: one closed set of values, each with the
// text the operator is shown for it. Front ends choose exit statuses and
// reactions from the value, never from the text.
#pragma once

#include <span>
#include <string_view>

namespace velkor {

enum class Outcome {
  None,  // no command has ended yet
  // Discovery alone.
  ControllerFound,
  NoController,
  // MC Version.
  VersionShown,
  BootloaderAnswered,
  NoVersionReply,
  // Update.
  Updated,
  FileOpenError,
  NotValidFile,
  WrongFile,
  NotSigned,  // a trusted signature was required and the file has none
  NotUpgradeable,
  NotSupported,
  TransferFailedChecksum,
  TransferFailedNoBlockReply,
  TransferFailedNoReplyEnd,  // a whole block reply whose last byte is not "."
  TransferFailedNulNotRepaired,
  TransferFailedNoProgramReply,
  TransferFailed,  // a family without transfer settings
  // Errors that leave a command for the top-level handler.
  ConversionError,
  ReadBeyondEnd,
  Cancelled,
  Error,
};

struct OutcomeInfo {
  Outcome outcome;
  std::string_view name;  // stable, for scripts: "updated", "no_controller" ...
  // The text the operator is shown: the error box or the status line. Empty
  // where the text is not fixed (a version, an error's own text) or none.
  std::string_view text;
  bool success;
};

// Every outcome, in declaration order.
std::span<const OutcomeInfo> Outcomes();
const OutcomeInfo& Describe(Outcome outcome);

}  // namespace velkor
