/*
 * Holds the help wording for a Windows console: %NAME% variables, COM numbers and the .exe name.
 * It defines the same names as the POSIX source, so a build links one of the two; a name added to
 * the shared header needs a definition in both.
 */
#include "HelpTexts.hpp"

namespace velkor::cli {

// Needs the sign on both sides, unlike the POSIX form, since cmd expands a variable between two
// percent signs.
std::string EnvShown(std::string_view name) { return "%" + std::string(name) + "%"; }

const char* const kPortOptionHelp =
    "COMn (COM1 to COM255, any case; Device Manager shows an adapter's number under \"Ports (COM "
    "& LPT)\"), usb:VID:PID[:SERIAL] or serial:SERIAL; default %VELKOR_PORT%; without either "
    "every port from COM1 to COM255 is tried";

// A console's Ctrl-C is the one signal the command line takes.
const char* const kOtherSignalsHelp = "";

namespace {

// Within an entry the literals join without commas, and each line brings its own newline. A stray
// comma would make a third initializer for a two-member struct and stop the build.
constexpr CommandText kExamples[] = {
    {"update",
     "  velkor-loader.exe update firmware.vkr          try COM1 to COM255\n"
     "  velkor-loader.exe update firmware.vkr -p COM3\n"
     "  velkor-loader.exe --json update firmware.vkr -p COM3 >result.jsonl\n"},
    {"version",
     "  velkor-loader.exe version                      try COM1 to COM255\n"
     "  velkor-loader.exe -v version -p COM3\n"},
    {"check",
     "  velkor-loader.exe check firmware.vkr\n"
     "  velkor-loader.exe check firmware.vkr --code 20\n"
     "  velkor-loader.exe --json check firmware.vkr\n"},
    {"ports",
     "  velkor-loader.exe ports\n"
     "  velkor-loader.exe ports --probe                which open now, and why not\n"},
    {"station",
     "  velkor-loader.exe station firmware.vkr -p COM3 -p COM4 --loop  Ctrl-C stops\n"
     "  velkor-loader.exe station firmware.vkr -p COM3 >station.log  a line per change\n"
     "  velkor-loader.exe --json station firmware.vkr -p COM3 -p COM4\n"},
    {"records",
     "  velkor-loader.exe records --since 2026-12-21\n"
     "  velkor-loader.exe records --port COM3 --csv >units.csv\n"
     "  velkor-loader.exe records --pending            not yet on the records server\n"},
    {"profiles",
     "  velkor-loader.exe profiles\n"
     "  velkor-loader.exe profiles --code 20\n"
     "  velkor-loader.exe --json profiles\n"},
    {"serve", "  velkor-loader.exe serve --http 8080\n"},
};

}  // namespace

// Takes its length from the array and refers to it without copying.
const std::span<const CommandText> kCommandExamples{kExamples};

}  // namespace velkor::cli
