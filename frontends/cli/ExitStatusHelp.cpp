#include "ExitStatusHelp.hpp"

namespace velkor::cli {

std::string ExitStatusHelp(std::string_view command) {
  struct Row {
    const char* text;
    std::string_view commands;  // the commands that can end with it
  };
  static constexpr Row kRows[] = {
      {"  0    success (update: \"Update Complete. Turn off power.\"; version: a version text)\n",
       " update version check ports records serve "},
      {"  1    update failed, no version reply, or any other error\n",
       " update version check records serve "},
      {"  2    usage error\n", " update version check ports records serve "},
      {"  3    firmware file cannot be opened, has the wrong size, is not for this controller,\n"
       "       has another SHA-256 than --expect-sha256, or is not signed by a trusted key\n",
       " update check "},
      {"  4    no motor controller found\n", " update version "},
      {"  5    motor controller not user-upgradeable or not supported\n", " update check "},
      {"  130  interrupted by Ctrl-C (143 for SIGTERM, 129 for SIGHUP)\n",
       " update version ports "},
  };
  if (command == "station") return "";
  std::string text = "Exit status:\n";
  for (const Row& row : kRows) {
    if (command.empty() ||
        row.commands.find(" " + std::string(command) + " ") != std::string_view::npos) {
      text += row.text;
    }
  }
  text.pop_back();
  return text;
}

}  // namespace velkor::cli
