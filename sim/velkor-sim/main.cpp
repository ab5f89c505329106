// velkor-sim: a motor controller on a pseudo-terminal, for trying the loader
// without hardware.
#include <sys/ioctl.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <cstdio>
#include <fstream>

#include "Completion.hpp"
#include "HelpFormat.hpp"
#include "ParseErrors.hpp"
#include "Serve.hpp"
#include "velkor/StandardDescriptors.hpp"
#include "velkor/Version.hpp"

namespace {

using velkor::simtool::ServeOptions;
using velkor::simtool::Verbosity;

// A raw string keeps its line breaks and column spacing, and the first closing parenthesis
// directly followed by a double quote ends it, so the text must not contain that pair. Completion
// takes its fault words from FaultForms, but this list is plain text: a new fault kind or option
// has to be added here by hand.
constexpr const char* kFooter = R"(
The controller answers like the real one: its bootloader (one or two MCUs by
the code) or, with --application, its application firmware, which hands a
start request over to the bootloader. The first line on stdout is the
pseudo-terminal's path. With --link N the loader finds it as COM N through
${XDG_CONFIG_HOME:-$HOME/.config}/velkor-loader/ports/comN, with the
simulator's PID in .comN.pid beside it; both are removed on exit, and a link
whose simulator has died is taken over. Stop with SIGINT or SIGTERM (exit
status 0; 1 when the terminal or the link cannot be set up; 2 for a usage
error).

Faults (--fault, repeatable):  KIND:STEP[,OPTION...]
  KIND    silent   no reply
          nul      COUNT NUL bytes put into the reply at POS; the bytes pushed
                   off its end are lost, or with makeup sent DELAY ms later
          badsum   the block reply carries checksum + 1 (block step only)
          highbits the block reply's checksum characters carry the upper four
                   bits of fill= instead of 0x3 (block step only), e.g.
                   highbits:block=2,fill=0x40 sends 0x41 for the nibble 1
          flood    COUNT bytes FILL after the reply (with --wire-paced they
                   keep the line busy for their wire time; times=1 for one)
          split    the reply's bytes from POS on follow DELAY ms later
          noend    the reply's last byte, its terminator, arrives as FILL
  STEP    wakeup (the "U" answer), identify ("I1."), app (":e1"),
          start (":Q"), program ("P"), block or block=N (the Nth block
          of an MCU, from 1; plain block: every block)
  OPTION  mcu=N     only for MCU N (1 or 2); default any
          pos=N     position in the reply, from 0 (default 0)
          count=N   bytes (default 1)
          makeup    send the displaced bytes later (nul)
          delay=MS  milliseconds (default 50; keep below 200 for the
                    loader's NUL repair to see them)
          fill=C    flood and noend byte: one character or 0xHH (default U)
          skip=N    let the first N occurrences of the step pass
          times=N   fire N times, then stop (default: every time)
  Examples: silent:program  nul:block=3,pos=0,makeup  badsum:block=5
            flood:wakeup,count=300  split:identify,pos=1,delay=40
            silent:app,skip=1  noend:block=2

Examples:
  velkor-sim make-image --code 2 --out sample.vkr
  velkor-sim --code 2 --link 7 &
  velkor-loader update sample.vkr --port COM7
  velkor-sim --code 9 --link 8 --fault badsum:block=3 --verbose)";

// The exit statuses named here are the ones MakeImage returns, so the two change together.
constexpr const char* kMakeImageFooter =
    R"(make-image writes a sample firmware file for a code: the profile's size,
the code byte at its place, a few KiB of data and an erased tail. Controllers
3 and 26, 33 to 47 and 166 to 180 accept only their group's code byte (2, 32
and 165), so their files carry that one. Exit status 0; 1 when the file
cannot be written; 2 for a usage error or a code without a profile.

Examples:
  velkor-sim make-image --code 2 --out sample.vkr
  velkor-sim make-image --code 128 --out two-mcus.vkr --seed 7)";

// The terminal's width for the help, 80 off a terminal.
int HelpWidth() {
  winsize size{};
  // The tests run in this order because ioctl fills size only for a terminal. A terminal may also
  // report success with zero columns, which would otherwise give the formatter a width of 0.
  if (isatty(STDOUT_FILENO) == 0 || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 ||
      size.ws_col == 0) {
    return 80;
  }
  return size.ws_col;
}

// Splits at the first dot and lets stoi read each side. "2.15" has its dot at 1, so a must be 1
// and b must be 4 - 1 - 1 = 2. On false, major and minor may already hold rejected values, so the
// caller must not go on with them.
bool ParseVersion(const std::string& text, int& major, int& minor) {
  const auto dot = text.find('.');
  if (dot == std::string::npos) return false;
  try {
    std::size_t a = 0, b = 0;
    major = std::stoi(text.substr(0, dot), &a);
    minor = std::stoi(text.substr(dot + 1), &b);
    // stoi stops quietly at the first character that is no digit, so the counts show whether
    // anything was left over: "2.1.5" leaves "1.5" after the dot, b is 1 and not 3, and the text
    // is refused.
    return a == dot && b == text.size() - dot - 1 && major >= 0 && major <= 255 && minor >= 0 &&
           minor <= 255;
  } catch (const std::exception&) {
    // stoi throws when a side has no digits, as in "2.", or does not fit an int; both count as a
    // malformed version.
    return false;
  }
}

// Returns the process exit status. An empty image means the code has no profile, and that is
// settled before the output is opened, so an existing file keeps its content in that case.
int MakeImage(int code, const std::string& out, std::uint32_t seed) {
  const auto image = velkor::sim::MakeSampleImage(code, seed);
  if (image.empty()) {
    std::fprintf(stderr, "velkor-sim: controller code %d has no profile\n", code);
    return 2;
  }
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(image.data()),
             static_cast<std::streamsize>(image.size()));
  // Closing flushes what is still buffered, so a full disk may show only here. A failed open,
  // write or close each leaves the stream in a failed state, so the one test after it covers all
  // three.
  file.close();
  if (!file) {
    std::fprintf(stderr, "velkor-sim: cannot write %s\n", out.c_str());
    return 1;
  }
  // The dereference relies on the empty-image return above having turned away codes without a
  // profile.
  const int fileCode = *velkor::sim::FileCodeFor(code);
  // For controller 3 the file carries 2, its group's code byte, so the byte differs from --code.
  // That is a note on stderr, not a failure, and the status stays 0.
  if (fileCode != code) {
    std::fprintf(stderr,
                 "velkor-sim: the file carries code byte %d, the one controller %d accepts\n",
                 fileCode, code);
  }
  return 0;
}

}  // namespace

// Options that need no further check are bound straight to the ServeOptions; those that do are
// held in locals until the parse has succeeded. Control then goes either to MakeImage or to Serve,
// and the result of either is the exit status.
int main(int argc, char** argv) {
  // This comes before anything opens a file: open takes the lowest free descriptor, so if stderr
  // were closed at the start, a file opened later could become descriptor 2 and receive the error
  // messages.
  if (!velkor::posix::KeepStandardDescriptorsOpen()) return 1;
  CLI::App app{"velkor-sim: a simulated motor controller on a pseudo-terminal", "velkor-sim"};
  // Set before add_subcommand below, because a CLI11 subcommand copies its parent's formatter when
  // it is created.
  app.formatter(std::make_shared<velkor::cli::HelpFormat>(HelpWidth()));
  app.footer(kFooter);
  // No subcommand means serving a controller.
  app.require_subcommand(0, 1);

  ServeOptions o;
  // An alias into o, so what the parser stores through m is what Serve receives.
  auto& m = o.model;
  std::string version, appReply, startReply;
  std::vector<std::string> faults;
  std::vector<std::uint32_t> rates;
  bool quiet = false, verbose = false;
  // 0 stands for no link; the option's range starts at 1, so a user cannot enter it.
  int link = 0;

  // Defaults named in the help texts are only words. An option that is not given leaves its
  // variable at its initial value, so a changed default must be changed in both places.
  app.add_option("--code", m.controllerCode, "controller code, 0 to 255 (default 2)")
      ->check(CLI::Range(0, 255))
      ->type_name("CODE");
  app.add_flag("--application", m.application,
               "the application firmware answers, not the bootloader");
  auto* versionOpt = app.add_option("--app-version", version,
                                    "application version MAJOR.MINOR, decimal (default 2.15)")
                         ->type_name("MAJOR.MINOR");
  // The simulated firmware's version had this name before --app-version;
  // with a value it keeps that meaning for one more release.
  std::string oldVersion;
  // The value is optional: alone, the option is counted but oldVersion stays empty, which is how
  // the code after the parse tells a request for the version from the old spelling of
  // --app-version.
  auto* programVersion =
      app.add_option("--version", oldVersion,
                     "print velkor-sim's version and exit; --version MAJOR.MINOR is the old "
                     "name of --app-version, kept until the next release")
          ->expected(0, 1)
          ->option_text("[MAJOR.MINOR]");
  app.add_option("--app-reply", appReply,
                 "bytes 1 to 6 of the application identify reply, as they stand (e.g. 020F20)")
      ->type_name("CHARS");
  app.add_option("--rates", rates, "line rates it answers at (default 115200,38400,9600)")
      ->delimiter(',')
      ->option_text("RATE,...");
  app.add_flag("--garbage", m.garbageAtOtherRates,
               "answer each byte at another rate with a garbage byte (default: silence)");
  app.add_flag("--echo", m.echo, "a half-duplex link: every byte sent comes straight back");
  app.add_flag("--wire-paced", m.wirePaced, "bytes take their wire time each way");
  // The leading exclamation mark makes the flag store false, so giving --no-wake-up clears
  // answerWakeUp.
  app.add_flag("!--no-wake-up", m.answerWakeUp, "the bootloader does not answer \"U\"");
  app.add_option("--start-reply", startReply, "the byte answering a start request (default +)")
      ->type_name("CHAR");
  app.add_option("--reply-delay", m.replyDelayUs,
                 "turnaround before a reply, microseconds (default 300)")
      ->check(CLI::Range(0, 10'000'000))
      ->type_name("US");
  app.add_option("--latency", o.latencyUs,
                 "bytes reach the loader this many microseconds after they were sent, as "
                 "through a USB adapter (default 0)")
      ->check(CLI::Range(0, 100'000))
      ->type_name("US");
  app.add_option("--wake-early", o.wakeEarlyUs,
                 "wake this many microseconds before each byte is due and wait for it awake, "
                 "so that bytes leave on time despite the machine's wake-up latency; costs CPU "
                 "(default 0)")
      ->check(CLI::Range(0, 10'000))
      ->type_name("US");
  app.add_option("--fault", faults, "a fault, as Faults describes (repeatable)")
      ->option_text("KIND:STEP[,OPTION...]");
  app.add_option("--link", link, "link the terminal as COM N for the loader (1 to 255)")
      ->check(CLI::Range(1, 255))
      ->type_name("N");
  app.add_option("--image-out", o.imageOut,
                 "write the image each MCU received when it completes: PATH, PATH.2")
      ->type_name("PATH");
  app.add_option("--received-out", o.receivedOut, "append every byte the loader sends to PATH")
      ->type_name("PATH");
  app.add_option("--timing-out", o.timingOut,
                 "for every read from the loader, a line to PATH: monotonic microseconds, "
                 "byte count, line rate")
      ->type_name("PATH");
  app.add_option("--sent-out", o.sentOut,
                 "a line in PATH for each write to the loader: the monotonic time in "
                 "microseconds as it was made, then the bytes in hex")
      ->type_name("PATH");
  auto* quietOpt = app.add_flag("--quiet", quiet, "nothing on stderr but errors");
  app.add_flag("--verbose", verbose, "log every message and reply on stderr")->excludes(quietOpt);

  auto* make = app.add_subcommand("make-image", "write a sample firmware file and exit");
  // A subcommand also inherits its parent's footer, so without this its help would end with the
  // simulator's fault list.
  make->footer(kMakeImageFooter);
  int imageCode = 2;
  std::string imageOut;
  std::uint32_t seed = 1;
  // This --code is separate from the one above and required: a code given before make-image sets
  // the simulated controller, not the image.
  make->add_option("--code", imageCode, "controller code")
      ->required()
      ->check(CLI::Range(0, 255))
      ->type_name("CODE");
  make->add_option("--out", imageOut, "file to write")->required()->type_name("FILE");
  make->add_option("--seed", seed, "varies the content (default 1)")->type_name("N");

  velkor::cli::ValueHint faultForms;
  for (const std::string& form : velkor::sim::FaultForms()) faultForms.words.push_back({form, ""});
  // Runs once all options are declared, since it is handed the app, and before the parse, so a
  // request for the script is not judged as an ordinary command line. No status means that none
  // was asked for.
  if (const auto status = velkor::cli::PrintCompletionScript(
          app, argc, argv,
          {{"--code", velkor::cli::ControllerCodeHint()}, {"--fault", faultForms}})) {
    return *status;
  }
  // The checks after the parse throw CLI11's own errors, so they share the handler below and end
  // in the same two lines and status 2.
  try {
    app.parse(argc, argv);
    if (programVersion->count() > 0 && oldVersion.empty()) {
      std::printf("velkor-sim %s\n", std::string(velkor::kToolVersion).c_str());
      return 0;
    }
    // Holds the spelling the user typed, so an error names the option that is on their command
    // line.
    const char* versionName = "--app-version";
    if (!oldVersion.empty()) {
      if (versionOpt->count() > 0) {
        throw CLI::ValidationError("--version", "give --app-version alone");
      }
      // Goes to stderr because the first line on stdout is the pseudo-terminal's path, which
      // scripts may read.
      std::fprintf(stderr, "velkor-sim: --version MAJOR.MINOR is now --app-version\n");
      version = oldVersion;
      versionName = "--version";
    }
    if (!version.empty() && !appReply.empty()) {
      throw CLI::ValidationError(versionName, "not with --app-reply, which gives the version too");
    }
    if (!version.empty() && !ParseVersion(version, m.major, m.minor)) {
      throw CLI::ValidationError(versionName, "expected MAJOR.MINOR, e.g. 2.15");
    }
    // Only the length is checked. "0Z0F20" passes, and the end-to-end tests use it to give the
    // loader digits that do not convert.
    if (!appReply.empty() && appReply.size() != 6) {
      throw CLI::ValidationError("--app-reply", "expected 6 characters");
    }
    if (startReply.size() > 1) {
      throw CLI::ValidationError("--start-reply", "expected one character");
    }
    for (const auto& text : faults) {
      std::string error;
      const auto f = velkor::sim::ParseFault(text, error);
      if (!f) throw CLI::ValidationError("--fault", error);
      m.faults.push_back(*f);
    }
  } catch (const CLI::ParseError& e) {
    // CLI11 reports --help as an exception with the Success code; app.exit prints the help and
    // returns 0. Real errors skip it, so that they end in 2 instead of CLI11's own codes.
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    // Once make-image has been reached, the error and the hint refer to its help rather than the
    // main one.
    const CLI::App* command = make->parsed() ? make : nullptr;
    std::fprintf(stderr, "velkor-sim: %s\nvelkor-sim %s--help lists what it takes\n",
                 velkor::cli::ParseErrorLine(e, app, command).c_str(),
                 command != nullptr ? "make-image " : "");
    return 2;
  }

  // Reached only after the checks above, so a malformed --fault before make-image still ends in
  // status 2 and no file is written.
  if (make->parsed()) return MakeImage(imageCode, imageOut, seed);

  m.appReplyChars = appReply;
  if (!startReply.empty()) m.startReply = static_cast<std::uint8_t>(startReply[0]);
  // Without --rates the list is empty, and assigning it would wipe out the model's default rates.
  if (!rates.empty()) m.rates = rates;
  if (link != 0) o.link = link;
  // The parser refuses --quiet together with --verbose, so the order of these tests decides
  // nothing.
  o.verbosity = quiet ? Verbosity::Quiet : verbose ? Verbosity::Verbose : Verbosity::Normal;
  // Blocks until a signal stops the simulator.
  return velkor::simtool::Serve(o);
}
