/*
 * Turns the core's error text into an exit status by exact, case-sensitive comparison with a table
 * of the known messages.
 */
#include "ExitStatus.hpp"

#include <array>
#include <utility>

#include "velkor/f_Update.hpp"

namespace velkor::cli {

int StatusForError(std::string_view errorText) {
  static constexpr std::array<std::pair<std::string_view, int>, 7> kTable{{
      {msg::FileOpenError, kFileProblem},
      {msg::NotValidFile, kFileProblem},
      {msg::WrongFile, kFileProblem},
      {msg::NoController, kNoController},
      {msg::NotUpgradeable, kNotSupported},
      {msg::NotSupported, kNotSupported},
      {msg::UpdateFailed, kFailed},
  }};
  for (const auto& [text, status] : kTable) {
    if (text == errorText) return status;
  }
  // A text missing from the table still ends as a failure, never as success.
  return kFailed;
}

}  // namespace velkor::cli
