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

#include "Command.hpp"
#include "Console.hpp"
#include "ExitStatusHelp.hpp"
#include "HelpFormat.hpp"
#include "LoaderCompletion.hpp"
#include "ParseErrors.hpp"
#include "Printable.hpp"
#include "RecordsServer.hpp"
#include "velkor/Version.hpp"

namespace {

using namespace velkor::cli;

constexpr const char* kSynopsisEnd = "       velkor-loader --help | --version\n";

bool HasCommand(const CLI::App& app, std::string_view name) {
  const auto commands = app.get_subcommands({});
  return std::any_of(commands.begin(), commands.end(),
                     [name](const CLI::App* c) { return c->get_name() == name; });
}

// The usage lines of the commands this build has.
std::string Synopsis(const CLI::App& app) {
  std::string text;
  for (const CommandEntry& entry : CommandTable()) {
    if (!HasCommand(app, entry.name)) continue;
    text += (text.empty() ? "usage: " : "       ") + std::string(entry.synopsis);
  }
  return text + kSynopsisEnd;
}

// The subcommand a command line asks for, for a refusal's result object.
std::string CommandOf(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    for (const CommandEntry& entry : CommandTable()) {
      if (entry.name == argv[i]) return std::string(entry.name);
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
  // The help fits the terminal it is shown on; a file or a pipe gets 80
  // columns.
  const int columns = IsTerminal(stdout) ? TerminalColumns(stdout) : 0;
  const int width = columns > 0 ? columns : 80;
  app.formatter(std::make_shared<HelpFormat>(width));
  app.footer(ExitStatusHelp("", width));

  CommandOptions options;
  bool verbose = false;
  bool quiet = false;
  std::string tracePath;
  auto* verboseFlag = app.add_flag("-v,--verbose", verbose,
                                   "say on stderr what happens: ports, rates, answers, each MCU");
  app.add_flag("-q,--quiet", quiet, "only error texts and the final result")->excludes(verboseFlag);
  app.add_flag("--json", options.json,
               "JSON Lines on stdout: events, then one result object (texts go to stderr)");
  app.add_option("--trace", tracePath,
                 "write every byte both ways, with time stamps, pauses and waits, to FILE")
      ->type_name("FILE");

  // Each command's help lists the statuses it can end with.
  std::vector<std::pair<CLI::App*, std::unique_ptr<Command>>> commands;
  for (const CommandEntry& entry : CommandTable()) {
    auto command = entry.make();
    CLI::App* sub = app.add_subcommand(std::string(entry.name), std::string(entry.help));
    command->AddOptions(*sub, options);
    sub->footer(CommandFooter(entry.name, width));
    commands.emplace_back(sub, std::move(command));
  }
  if (const auto status = PrintCompletion(app, argc, argv)) return *status;

  bool json = false;
  for (int i = 1; i < argc && std::string_view(argv[i]) != "--"; ++i) {
    json = json || std::string_view(argv[i]) == "--json";
  }
  const auto usage = [&](const std::string& line) {
    // Refuse prints the line itself, before the result object.
    int status = kUsage;
    if (json) {
      status = Refuse(CommandOf(argc, argv), ToolOutcome::UsageError, kUsage, line, true);
    } else {
      std::fprintf(stderr, "velkor-loader: %s\n", line.c_str());
    }
    std::fputs(Synopsis(app).c_str(), stderr);
    return status;
  };
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // A word that is no command is what went wrong, whatever the parser
    // made of the words after it.
    const auto word = CommandWord(argc, argv);
    const bool named =
        std::any_of(argv + 1, argv + argc, [&](const char* a) { return HasCommand(app, a); });
    if (word && !named) return usage(UnknownCommand(*word, app));
    if (!word && dynamic_cast<const CLI::RequiredError*>(&e) != nullptr) {
      return usage("no command given; the commands are:");
    }
    const std::string command = CommandOf(argc, argv);
    return usage(ParseErrorLine(e, app, command.empty() ? nullptr : app.get_subcommand(command)));
  }
  HideServerPasswords(argc, argv);

  options.verbosity = verbose ? Verbosity::Verbose : quiet ? Verbosity::Quiet : Verbosity::Normal;
  Command* chosen = nullptr;
  for (const auto& [sub, command] : commands) {
    if (sub->parsed()) chosen = command.get();
  }
  if (const auto error = chosen->Check(options)) return usage(*error);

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
  const int status = chosen->Run(options);
  // The commands have flushed it and told of a failure.
  if (trace != nullptr) std::fclose(trace);
  return status;
}
