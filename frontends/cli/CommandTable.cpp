/*
 * Ties each command word to its one-line summary, its usage text and the function that makes the
 * command. Callers get the rows as a read-only span through CommandTable. The usage texts carry
 * their own line breaks and indents and end in a newline. The array's size is written out: a ninth
 * row does not compile until the 8 is raised, and a row removed without lowering it leaves an
 * empty entry at the end.
 */
#include <array>

#include "Command.hpp"

namespace velkor::cli {

namespace {

// clang-format off
const std::array<CommandEntry, 8> kCommands{{
  {"update", "Write FILE into the motor controller",
   "velkor-loader [-v|-q] [--json] [--trace FILE] update FILE [-p PORT] [--high-speed]\n"
   "                     [--usb-only] [--expect-sha256 HEX]\n",
   MakeUpdateCommand},
  {"version", "Show which firmware the motor controller runs",
   "velkor-loader [-v|-q] [--json] [--trace FILE] version [-p PORT] [--high-speed]\n"
   "                     [--usb-only]\n",
   MakeVersionCommand},
  {"check", "Tell which controllers FILE fits, without any port",
   "velkor-loader [--json] check FILE [--code N]\n",
   MakeCheckCommand},
  {"profiles", "List the controller codes this loader can update",
   "velkor-loader [--json] profiles [--code N]\n",
   MakeProfilesCommand},
  {"ports", "List the serial ports and which adapter each is",
   "velkor-loader [--json] ports [--probe]\n",
   MakePortsCommand},
  {"station",
   "Write FILE on several ports at once, unit by unit",
   "velkor-loader [--json] station FILE -p PORT... [--loop] [--high-speed]\n"
   "                     [--records PATH | --no-records] [--records-server URL]\n"
   "                     [--station NAME]\n",
   MakeStationCommand},
  {"records", "Print the production records",
   "velkor-loader [--json] records [--since TIME] [--port PORT] [--records PATH]\n"
   "                     [--pending] [--server URL [--station NAME]] [--json | --csv]\n",
   MakeRecordsCommand},
  {"serve", "Serve a read-only page of the line's records server",
   "velkor-loader serve [--records-server URL] --http [ADDR:]PORT [--http-token FILE]\n"
   "                     [--http-host NAME]... [--quiet-after MINUTES]\n",
   MakeServeCommand},
}};
// clang-format on

}  // namespace

// The span copies nothing: it points into an array with static storage, so it stays valid until
// the program ends.
std::span<const CommandEntry> CommandTable() { return kCommands; }

}  // namespace velkor::cli
