#include "velkor/Outcome.hpp"

#include <array>

#include "velkor/f_Update.hpp"

namespace velkor {

namespace {

// clang-format off
constexpr std::array<OutcomeInfo, 23> kOutcomes{{
  {Outcome::None,                         "none",                            "",                      false},
  {Outcome::ControllerFound,              "controller_found",                "",                      true},
  {Outcome::NoController,                 "no_controller",                   msg::NoController,       false},
  {Outcome::VersionShown,                 "version_shown",                   "",                      true},
  {Outcome::BootloaderAnswered,           "bootloader_answered",             msg::BootloaderVersion,  true},
  {Outcome::NoVersionReply,               "no_version_reply",                "",                      false},
  {Outcome::Updated,                      "updated",                         msg::UpdateComplete,     true},
  {Outcome::FileOpenError,                "file_open_error",                 msg::FileOpenError,      false},
  {Outcome::NotValidFile,                 "not_valid_file",                  msg::NotValidFile,       false},
  {Outcome::WrongFile,                    "wrong_file",                      msg::WrongFile,          false},
  {Outcome::NotSigned,                    "not_signed",                      msg::NotSigned,          false},
  {Outcome::NotUpgradeable,               "not_upgradeable",                 msg::NotUpgradeable,     false},
  {Outcome::NotSupported,                 "not_supported",                   msg::NotSupported,       false},
  {Outcome::TransferFailedChecksum,       "transfer_failed_checksum",        msg::UpdateFailed,       false},
  {Outcome::TransferFailedNoBlockReply,   "transfer_failed_no_block_reply",  msg::UpdateFailed,       false},
  {Outcome::TransferFailedNoReplyEnd,     "transfer_failed_no_reply_end",    msg::UpdateFailed,       false},
  {Outcome::TransferFailedNulNotRepaired, "transfer_failed_nul_not_repaired", msg::UpdateFailed,      false},
  {Outcome::TransferFailedNoProgramReply, "transfer_failed_no_program_reply", msg::UpdateFailed,      false},
  {Outcome::TransferFailed,               "transfer_failed",                 msg::UpdateFailed,       false},
  {Outcome::ConversionError,              "conversion_error",                "",                      false},
  {Outcome::ReadBeyondEnd,                "read_beyond_end",                 msg::ReadBeyondEnd,      false},
  {Outcome::Cancelled,                    "cancelled",                       "",                      false},
  {Outcome::Error,                        "error",                           "",                      false},
}};
// clang-format on

constexpr bool InDeclarationOrder() {
  // Compares each row's enum value with its position: Updated, for example, sits in row 6 and must
  // have the value 6.
  for (std::size_t i = 0; i < kOutcomes.size(); ++i) {
    if (static_cast<std::size_t>(kOutcomes[i].outcome) != i) return false;
  }
  return true;
}
// Stops the build when a row is misplaced, since Describe would then return another outcome's
// record. A new enumerator needs its row at the matching position and a larger array size.
static_assert(InDeclarationOrder());

}  // namespace

// The span views a constant table with static storage, so it stays valid for the whole run and
// lists the outcomes in enum order.
std::span<const OutcomeInfo> Outcomes() { return kOutcomes; }

// The index is not range-checked, so the argument must be a declared enumerator. The reference
// points into the static table and may be kept.
const OutcomeInfo& Describe(Outcome outcome) {
  return kOutcomes[static_cast<std::size_t>(outcome)];
}

}  // namespace velkor
