// What the help says that differs between Windows and POSIX, one file per
// platform (HelpTextsPosix.cpp, HelpTextsWin32.cpp) chosen by the build.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace velkor::cli {

// An environment variable as this platform's shell names it:
// "$VELKOR_PORT" or "%VELKOR_PORT%".
std::string EnvShown(std::string_view name);

// --port's text for update and version.
extern const char* const kPortOptionHelp;
// The signals besides Ctrl-C that end a command, with their statuses:
// "143 for SIGTERM, 129 for SIGHUP", or "".
extern const char* const kOtherSignalsHelp;
struct CommandText {
  std::string_view command;
  std::string_view text;
};
// Each command's examples, lines indented by two.
extern const std::span<const CommandText> kCommandExamples;

}  // namespace velkor::cli
