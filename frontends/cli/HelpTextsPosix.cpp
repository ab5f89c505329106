/*
 * Holds the help wording for a POSIX shell: $NAME variables, /dev paths, background jobs started
 * with & and signal statuses. Apart from EnvShown the definitions are constant data, so an edit
 * changes what is printed and not what a command does.
 */
#include "HelpTexts.hpp"

namespace velkor::cli {

// The view is copied into a string first, because + does not join a literal and a string_view.
std::string EnvShown(std::string_view name) { return "$" + std::string(name); }

// Adjacent literals join into one text with nothing between them, so a piece that ends at a word
// break carries its own trailing space.
const char* const kPortOptionHelp =
    "COMn (COM1 to COM255, any case), a device path such as /dev/ttyUSB0, usb:VID:PID[:SERIAL] "
    "or serial:SERIAL; default $VELKOR_PORT; without either every port from COM1 to COM255 is "
    "tried";

// A status is 128 plus the signal's number: SIGTERM is 15 and gives 143, SIGHUP is 1 and gives
// 129.
const char* const kOtherSignalsHelp = "143 for SIGTERM, 129 for SIGHUP";

namespace {

// Each command's examples; velkor-sim, beside the loader in the package,
// stands in for a controller.
constexpr CommandText kExamples[] = {
    {"update",
     "  velkor-loader update firmware.vkr              try COM1 to COM255\n"
     "  velkor-loader update firmware.vkr -p COM33     /dev/ttyUSB0\n"
     "  velkor-loader --json update firmware.vkr -p serial:A10K5XQ2 >result.jsonl\n"
     "Without hardware, a simulated controller as COM7:\n"
     "  velkor-sim make-image --code 2 --out sample.vkr\n"
     "  velkor-sim --code 2 --link 7 &\n"
     "  velkor-loader update sample.vkr -p COM7\n"},
    {"version",
     "  velkor-loader version                          try COM1 to COM255\n"
     "  velkor-loader -v version -p /dev/ttyUSB0\n"
     "Without hardware, a simulated controller's application as COM7:\n"
     "  velkor-sim --code 2 --application --link 7 &\n"
     "  velkor-loader version -p COM7\n"},
    {"check",
     "  velkor-loader check firmware.vkr\n"
     "  velkor-loader check firmware.vkr --code 20\n"
     "  velkor-loader --json check firmware.vkr\n"},
    {"ports",
     "  velkor-loader ports\n"
     "  velkor-loader ports --probe                    which open now, and why not\n"},
    {"station",
     "  velkor-loader station firmware.vkr -p COM33 -p COM34 --loop  Ctrl-C stops\n"
     "  velkor-loader station firmware.vkr -p COM33 >station.log     a line per change\n"
     "  velkor-loader --json station firmware.vkr -p COM33 -p COM34 >station.jsonl\n"
     "Without hardware, two simulated controllers as COM7 and COM8:\n"
     "  velkor-sim make-image --code 2 --out sample.vkr\n"
     "  velkor-sim --code 2 --link 7 & velkor-sim --code 2 --link 8 &\n"
     "  velkor-loader station sample.vkr -p COM7 -p COM8 --no-records\n"},
    {"records",
     "  velkor-loader records --since 2026-12-21\n"
     "  velkor-loader records --port COM33 --csv >units.csv\n"
     "  velkor-loader records --pending                not yet on the records server\n"},
    {"profiles",
     "  velkor-loader profiles\n"
     "  velkor-loader profiles --code 20\n"
     "  velkor-loader --json profiles\n"},
    {"serve",
     "  velkor-loader serve --http 8080\n"
     "  velkor-loader serve --http 0.0.0.0:8080 --http-token token.txt\n"},
};

}  // namespace

// A view, not a copy: it points at kExamples, whose static storage lasts as long as the program.
// The length comes from the array, so a new entry needs no count changed.
const std::span<const CommandText> kCommandExamples{kExamples};

}  // namespace velkor::cli
