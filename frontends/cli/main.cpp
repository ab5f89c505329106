// velkor-loader: the window's Update and MC Version commands for scripts and
// production lines, an offline check of a firmware file, and a listing of
// the serial ports.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Commands.hpp"
#include "Completion.hpp"
#include "Console.hpp"
#include "ExitStatus.hpp"
#include "HelpFormat.hpp"
#include "PortArgument.hpp"
#include "PortSelect.hpp"
#include "Ports.hpp"
#include "Printable.hpp"
#include "Production.hpp"
#include "velkor/Version.hpp"

namespace {

using namespace velkor::cli;

constexpr const char* kSynopsis =
    "usage: velkor-loader [-v|-q] [--json] [--trace FILE] update FILE [-p PORT] [--high-speed]\n"
    "                     [--usb-only] [--expect-sha256 HEX]\n"
    "       velkor-loader [-v|-q] [--json] [--trace FILE] version [-p PORT] [--high-speed]\n"
    "                     [--usb-only]\n"
    "       velkor-loader [--json] check FILE [--code N]\n"
    "       velkor-loader [--json] ports [--probe]\n";
constexpr const char* kSynopsisEnd = "       velkor-loader --help | --version\n";

constexpr const char* kPortHelp =
    "COMn (COM1 to COM255, any case), a device path such as /dev/ttyUSB0, usb:VID:PID[:SERIAL] "
    "or serial:SERIAL; default $VELKOR_PORT; without either every port from COM1 to COM255 is "
    "tried";

void AddLinkOptions(CLI::App& command, SurfaceOptions& options, std::string& port) {
  command.add_option("-p,--port", port, kPortHelp)->type_name("PORT");
  command.add_flag("--high-speed", options.highSpeed,
                   "High Speed Direct Connection: wake the controller at 38400 baud first");
  command.add_flag("--usb-only", options.usbOnly,
                   "the scan skips every port that is not a USB adapter or CDC-ACM device");
}

// The subcommand a command line asks for, for a refusal's result object.
std::string CommandOf(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "update" || a == "version" || a == "check" || a == "ports" || a == "station" ||
        a == "records") {
      return std::string(a);
    }
  }
  return "";
}

// The first word that is neither an option nor --trace's value: what the
// command line names as its command.
std::optional<std::string> CommandWord(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--") return i + 1 < argc ? std::optional<std::string>(argv[i + 1]) : std::nullopt;
    if (a == "--trace") {
      ++i;
    } else if (a.empty() || a.front() != '-') {
      return std::string(a);
    }
  }
  return std::nullopt;
}

// Edits from one word to the other, a swap of neighbours counting as one.
std::size_t Distance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// `unknown command "updat"; did you mean "update"?`: the nearest command
// within two edits, or the one command the word begins.
std::string UnknownCommand(const std::string& word, const CLI::App& app) {
  std::string nearest;
  std::size_t best = 3;
  std::size_t prefixed = 0;
  std::string prefixOf;
  for (const CLI::App* command : app.get_subcommands({})) {
    const std::string& name = command->get_name();
    const std::size_t d = Distance(word, name);
    if (d < best && d < name.size()) {
      best = d;
      nearest = name;
    }
    if (!word.empty() && name.compare(0, word.size(), word) == 0) {
      ++prefixed;
      prefixOf = name;
    }
  }
  if (nearest.empty() && prefixed == 1) nearest = prefixOf;
  std::string line = "unknown command \"" + Printable(word) + "\"";
  if (!nearest.empty()) line += "; did you mean \"" + nearest + "\"?";
  return line;
}

bool IsSha256(std::string& hex) {
  if (hex.size() != 64) return false;
  for (char& c : hex) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (!KeepStandardDescriptorsOpen()) return kFailed;
  CLI::App app{
      "Writes new firmware into a Velkor motor controller over a serial port, shows which "
      "firmware it runs, or checks a firmware file.",
      "velkor-loader"};
  app.set_version_flag("--version", "velkor-loader " + std::string(velkor::kToolVersion));
  app.require_subcommand(1);
  app.fallthrough();
  app.formatter(std::make_shared<HelpFormat>());
  app.footer(ExitStatusHelp());

  CommandOptions options;
  bool verbose = false;
  bool quiet = false;
  std::string tracePath;
  std::string expectSha256;
  int code = 0;
  auto* verboseFlag = app.add_flag("-v,--verbose", verbose,
                                   "say on stderr what happens: ports, rates, answers, each MCU");
  app.add_flag("-q,--quiet", quiet, "only error texts and the final result")->excludes(verboseFlag);
  app.add_flag("--json", options.json,
               "JSON Lines on stdout: events, then one result object (texts go to stderr)");
  app.add_option("--trace", tracePath,
                 "write every byte both ways, with time stamps, pauses and waits, to FILE")
      ->type_name("FILE");

  std::string port;
  CLI::App* update = app.add_subcommand("update", "Write FILE into the motor controller");
  update->add_option("FILE", options.surface.fileName, "firmware image file (.VKR)")->required();
  AddLinkOptions(*update, options.surface, port);
  auto* expectOpt =
      update
          ->add_option("--expect-sha256", expectSha256,
                       "refuse FILE, before any port is touched, unless its SHA-256 is HEX")
          ->type_name("HEX");
  CLI::App* version =
      app.add_subcommand("version", "Show which firmware the motor controller runs");
  AddLinkOptions(*version, options.surface, port);
  CLI::App* check =
      app.add_subcommand("check", "Tell which controllers FILE fits, without any port");
  check->add_option("FILE", options.surface.fileName, "firmware image file (.VKR)")->required();
  auto* codeOpt = check->add_option("--code", code, "check FILE for this controller code only")
                      ->check(CLI::Range(0, 255))
                      ->type_name("N");
  CLI::App* ports = app.add_subcommand("ports", "List the serial ports and which adapter each is");
  ports->add_flag("--probe", options.probe, "also open each port briefly: does it open now?");
  ProductionCommands production(app, *update);
  // Each command's help lists the statuses it can end with.
  for (CLI::App* command : app.get_subcommands({})) {
    command->footer(ExitStatusHelp(command->get_name()));
  }
  if (const auto status = PrintCompletionScript(app, argc, argv)) return *status;

  bool json = false;
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    json = json || std::string_view(argv[i]) == "--json";
  }
  const auto usage = [&](const std::string& line) {
    // Refuse prints the line itself, before the result object.
    int status = kUsage;
    if (json) {
      status = Refuse(CommandOf(argc, argv), "usage_error", kUsage, line, true);
    } else {
      std::fprintf(stderr, "velkor-loader: %s\n", line.c_str());
    }
    std::fputs(kSynopsis, stderr);
    std::fputs(ProductionCommands::Synopsis(), stderr);
    std::fputs(kSynopsisEnd, stderr);
    return status;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // A word that is no command is what went wrong, whatever the parser
    // made of the words after it.
    const auto word = CommandWord(argc, argv);
    const auto commands = app.get_subcommands({});
    const bool named = std::any_of(argv + 1, argv + argc, [&](const char* a) {
      return std::any_of(commands.begin(), commands.end(),
                         [a](const CLI::App* c) { return c->get_name() == a; });
    });
    if (word && !named) {
      if (const auto why = ProductionCommands::NotInThisBuild(*word)) return usage(*why);
      return usage(UnknownCommand(*word, app));
    }
    if (!word && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      return usage("no command given; the commands are:");
    }
    return usage(e.what());
  }

  options.verbosity = verbose ? Verbosity::Verbose : quiet ? Verbosity::Quiet : Verbosity::Normal;
  if (update->parsed() || version->parsed()) {
    std::optional<std::string> text;
    std::string source = "--port";
    if (update->count("--port") + version->count("--port") > 0) {
      text = port;
    } else if (const char* env = std::getenv("VELKOR_PORT")) {
      text = env;
      source = "VELKOR_PORT";
    }
    if (text) {
      // usb:... and serial:... become the one port whose identity matches.
      const PortSelection chosen = SelectPort(*text);
      if (!chosen.error.empty()) return usage(source + ": " + chosen.error);
      std::string error;
      options.surface.port = PortFromArgument(chosen.port, error);
      if (!options.surface.port) return usage(source + ": " + error);
    }
  }
  if (expectOpt->count() > 0) {
    if (!IsSha256(expectSha256)) return usage("--expect-sha256: expected 64 hexadecimal digits");
    options.expectSha256 = expectSha256;
  }
  if (codeOpt->count() > 0) options.code = code;

  std::FILE* trace = nullptr;
  if (app.count("--trace") > 0) {
    const std::string shown = Printable(tracePath);
    if (tracePath.empty()) return usage("--trace: no file name");
    // Opening the trace truncates it: never the firmware file itself, nor
    // the file that stdout or stderr already writes to.
    std::error_code ec;
    if (!options.surface.fileName.empty() &&
        std::filesystem::equivalent(tracePath, options.surface.fileName, ec)) {
      return usage("--trace: " + shown + " is the firmware file");
    }
    if (IsSameFile(stdout, tracePath) || IsSameFile(stderr, tracePath)) {
      return usage("--trace: " + shown + " is the file the output goes to");
    }
    trace = std::fopen(tracePath.c_str(), "w");
    if (trace == nullptr) {
      return usage("--trace: cannot write " + shown + ": " + std::strerror(errno));
    }
    std::fprintf(trace,
                 "# velkor-loader %s wire trace, format 2, started %s\n"
                 "# time_us (monotonic clock), +seconds since the previous line, then: port, "
                 "open, close, tx, rx, rts, purge, pause, wait, waited, end\n",
                 std::string(velkor::kToolVersion).c_str(),
                 IsoUtc(std::chrono::system_clock::now()).c_str());
    // A trace that cannot be written at all is found before any port.
    if (std::fflush(trace) != 0) {
      const int error = errno;
      std::fclose(trace);
      return usage("--trace: cannot write " + shown + ": " + std::strerror(error));
    }
    options.trace = trace;
    options.tracePath = tracePath;
  }

  InstallInterruptHandler();
  if (const auto status = production.Run(options.json, options.surface)) return *status;
  production.AddRecorder(options);
  int status = kOk;
  if (update->parsed()) {
    status = RunUpdate(options);
  } else if (version->parsed()) {
    status = RunVersion(options);
  } else if (check->parsed()) {
    status = RunCheck(options);
  } else {
    status = RunPorts(options);
  }
  // The commands have flushed it and told of a failure.
  if (trace != nullptr) std::fclose(trace);
  return status;
}
