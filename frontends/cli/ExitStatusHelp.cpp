/*
 * Builds the end of a command's help: its exit statuses and its examples. Rows chooses the
 * statuses for a command word, ExitStatusHelp lays them out in wrapped lines, and CommandFooter
 * appends the examples that carry the same word. The numbers are written out here, not taken from
 * the constants the commands return, so a change to a command's statuses has to be repeated in its
 * rows.
 */
#include "ExitStatusHelp.hpp"

#include <vector>

#include "HelpFormat.hpp"
#include "HelpTexts.hpp"

namespace velkor::cli {

namespace {

struct Row {
  // A negative number marks a plain paragraph, which is printed without any status.
  int status;
  std::string text;
};

std::vector<Row> Rows(std::string_view command) {
  const std::string others = kOtherSignalsHelp;
  // The signals text may be empty; the brackets then go with it, as does the semicolon in the
  // station row.
  const std::string interrupted =
      "interrupted by Ctrl-C" + (others.empty() ? "" : " (" + others + ")");
  if (command == "update") {
    return {
        {0, "\"Update Complete. Turn off power.\""},
        {1, "the transfer failed, the unit's record could not be written, or another error"},
        {2, "usage error"},
        {3,
         "the firmware file cannot be opened, has the wrong size, is not for this "
         "controller, has another SHA-256 than --expect-sha256, or is not signed by a trusted key"},
        {4, "no motor controller found (\"Can not connect to a motor controller.\")"},
        {5, "the motor controller is not user-upgradeable or not supported"},
        {130, interrupted}};
  }
  if (command == "version") {
    return {{0, "a version text, or the bootloader answered"},
            {1, "no version reply, or another error"},
            {2, "usage error"},
            {4, "no motor controller found (\"Can not connect to a motor controller.\")"},
            {130, interrupted}};
  }
  if (command == "check") {
    return {{0, "the file fits a controller"},
            {1, "another error"},
            {2, "usage error"},
            {3,
             "the file cannot be opened, has the wrong size, fits no controller (with "
             "--code: not that one), or is not signed by a trusted key"},
            {5, "--code names a controller that is not supported"}};
  }
  if (command == "ports") {
    return {{0, "listed"}, {2, "usage error"}, {130, interrupted}};
  }
  if (command == "station") {
    return {{0, "every unit updated and recorded"},
            {1, "a unit failed or was not recorded, or another error"},
            {2, "usage error, or the records file cannot be opened"},
            {130, "stopped by Ctrl-C, the end of --loop (" + others + (others.empty() ? "" : "; ") +
                      "141 when the reader of its output went away)"}};
  }
  if (command == "records") {
    return {{0, "listed"},
            {1, "the records cannot be read (the file or the server)"},
            {2, "usage error, or no records file where --records names one"}};
  }
  if (command == "profiles") {
    return {{0, "listed"},
            {2, "usage error"},
            {5, "--code names a controller code that has no profile"}};
  }
  if (command == "serve") {
    return {
        {0, "stopped by Ctrl-C"}, {1, "the page cannot listen on its address"}, {2, "usage error"}};
  }
  // Reached by any word not matched above, an empty one included. It sums up the statuses across
  // commands and ends with two paragraphs.
  return {
      {0, "success"},
      {1, "the update failed, no version reply, a unit failed, or another error"},
      {2, "usage error"},
      {3,
       "the firmware file cannot be opened, has the wrong size, is not for this "
       "controller, has another SHA-256 than --expect-sha256, or is not signed by a trusted key"},
      {4, "no motor controller found"},
      {5, "the motor controller is not user-upgradeable or not supported"},
      {130, interrupted + "; station: 141 when the reader of its output went away"},
      {-1, "Each command's --help lists the statuses it ends with, and examples."},
      {-1,
       "Off a terminal, update writes a progress line about every 10 % and station a "
       "line for each change of a port's state (on a terminal: a bar, a live table); "
       "with --json both write JSON Lines on stdout, station one worker process per "
       "port."}};
}

}  // namespace

std::string ExitStatusHelp(std::string_view command, int width) {
  std::string text = "Exit status:\n";
  for (const Row& row : Rows(command)) {
    if (row.status < 0) {
      text += "\n" + WrapText(row.text, width) + "\n";
      continue;
    }
    std::string status = "  " + std::to_string(row.status);
    // Pads the number to seven columns so that the texts line up: 0 is followed by four spaces and
    // 130 by two. A number of more than five digits would be cut.
    status.resize(7, ' ');
    text += WrapText(status + row.text, width) + "\n";
  }
  // Drops the last line's newline, so that callers decide what follows. The heading is there in
  // any case, so the text is never empty here.
  text.pop_back();
  return text;
}

std::string CommandFooter(std::string_view command, int width) {
  std::string text = ExitStatusHelp(command, width);
  // A command without an entry gets its statuses alone; each further entry for the same word would
  // add another Examples heading.
  for (const CommandText& examples : kCommandExamples) {
    if (examples.command == command) text += "\n\nExamples:\n" + std::string(examples.text);
  }
  // Examples may end in a newline of their own; one is taken off, so the footer ends like a bare
  // status list.
  if (text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace velkor::cli
