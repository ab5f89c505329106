/*
 * Turns the outcome a command ended with into the process exit status, folding many detailed
 * outcomes into the few failure kinds a script can branch on.
 */
#include "ExitStatus.hpp"

namespace velkor::production {

int StatusFor(Outcome outcome) {
  switch (outcome) {
    case Outcome::ControllerFound:
    case Outcome::VersionShown:
    case Outcome::BootloaderAnswered:
    case Outcome::Updated:
      return kOk;
    case Outcome::FileOpenError:
    case Outcome::NotValidFile:
    case Outcome::WrongFile:
    case Outcome::NotSigned:
      return kFileProblem;
    case Outcome::NoController:
      return kNoController;
    case Outcome::NotUpgradeable:
    case Outcome::NotSupported:
      return kNotSupported;
    case Outcome::Cancelled:
      return kInterrupted + SIGINT;
    // None counts as a failure too, so a command that ended without setting an outcome cannot pass
    // for a success.
    case Outcome::None:
    case Outcome::NoVersionReply:
    case Outcome::TransferFailedChecksum:
    case Outcome::TransferFailedNoBlockReply:
    case Outcome::TransferFailedNoReplyEnd:
    case Outcome::TransferFailedNulNotRepaired:
    case Outcome::TransferFailedNoProgramReply:
    case Outcome::TransferFailed:
    case Outcome::ConversionError:
    case Outcome::ReadBeyondEnd:
    case Outcome::Error:
      return kFailed;
  }
  // Reached only by a value that matches no case above; it falls back to failure, not kOk.
  return kFailed;
}

}  // namespace velkor::production
