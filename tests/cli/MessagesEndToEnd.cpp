// What velkor-loader says when a command line, a records file or a port is
// not what the user meant: each message names the thing and the way on.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "CliFixture.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::clitest {
namespace {

// Runs the command-line programs as child processes and compares their exit status, stdout and
// stderr with the wording a user should meet. In plain mode the first or last line of stderr is
// the message under test; in JSON mode it is the last line of stdout, which LastJson parses. Tests
// that need a controller start a simulator on a COM number of their own and keep its handle in a
// local, so that it outlives the loader run. The tests share no state beyond what the base fixture
// sets up.
class Messages : public Cli {};

// The result object, the last line on stdout in JSON mode.
nlohmann::json LastJson(const std::string& out) {
  const auto lines = Lines(out);
  // Calling back() on an empty vector is undefined, so silence becomes a JSON null. The callers
  // keep the result const, and a key lookup on a const null throws, which fails that one test.
  if (lines.empty()) return nullptr;
  return nlohmann::json::parse(lines.back());
}

// The rows with "-v" and "--trace t.log" put options before the command, so the value t.log must
// not be taken for the unknown word. "rec" is an abbreviation rather than a slip and still finds
// "records"; "frobnicate" is near to nothing and gets no guess.
TEST_F(Messages, UnknownCommandNamesTheWordAndTheNearestCommand) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"updat", "x.vkr"}, R"(unknown command "updat"; did you mean "update"?)"},
      {{"verison"}, R"(unknown command "verison"; did you mean "version"?)"},
      {{"-v", "chek", "fw.vkr"}, R"(unknown command "chek"; did you mean "check"?)"},
      {{"--trace", "t.log", "port"}, R"(unknown command "port"; did you mean "ports"?)"},
      {{"rec"}, R"(unknown command "rec"; did you mean "records"?)"},
      {{"frobnicate", "x.vkr"}, R"(unknown command "frobnicate")"},
  };
  for (const auto& c : cases) {
    const RunResult r = Loader(c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    const auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.line;
    EXPECT_EQ(lines.front(), "velkor-loader: " + c.line);
    // The usage follows; no other line guesses.
    EXPECT_EQ(r.err.find("did you mean", lines.front().size()), std::string::npos) << r.err;
  }
}

// The parser's refusals in the program's words, naming what is wrong and
// what the command takes.
TEST_F(Messages, CommandLineErrorsInTheProgramsWords) {
  const struct {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"update", "a.vkr", "b"}, R"(unexpected argument "b" (update takes one FILE))"},
      {{"update", "a.vkr", "b", "c"}, R"(unexpected arguments "b" "c" (update takes one FILE))"},
      {{"ports", "extra"}, R"(unexpected argument "extra" (ports takes none))"},
      {{"update", "a.vkr", "--bogus"}, R"(unknown option "--bogus" for update)"},
      {{"update"}, "FILE missing: firmware image file (.VKR)"},
      {{"station", "a.vkr"}, "--port missing: a port to flash on (repeat for each port)"},
      {{"records", "--since"}, "--since needs a value (TIME)"},
      {{"version", "-p", "COM1", "-p", "COM2"}, "--port may be given once"},
      {{"check", "a.vkr", "--code", "300"}, R"(--code: "300" is not a number from 0 to 255)"},
      {{"-v", "-q", "version"}, "--verbose and --quiet cannot be given together"},
  };
  for (const auto& c : cases) {
    const RunResult r = Loader(c.args);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(Lines(r.err).at(0), "velkor-loader: " + c.line) << r.err;
  }
  // velkor-sim speaks the same way.
  const RunResult sim = RunProgram({kSim, "make-image", "--code", "2"}, Env());
  EXPECT_EQ(sim.status, 2);
  EXPECT_EQ(sim.err,
            "velkor-sim: --out missing: file to write\n"
            "velkor-sim make-image --help lists what it takes\n");
}

// The usage is reached in two ways, by a misspelt command and by no arguments at all, and must be
// complete in both.
TEST_F(Messages, UsageAfterAnErrorListsEveryCommand) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"updat"}, std::vector<std::string>{}}) {
    const RunResult r = Loader(args);
    EXPECT_EQ(r.status, 2);
    for (const char* command : {"update", "version", "check", "ports", "station", "records"}) {
      // The "] " in front ties the match to a usage line, where the command follows a bracketed
      // option. The word in a hint such as did you mean "update"? has a quote before it and does
      // not count.
      EXPECT_NE(r.err.find(std::string("] ") + command + " "), std::string::npos)
          << command << " missing from the usage:\n"
          << r.err;
    }
  }
}

// The message is the one of plain mode without its "velkor-loader: " prefix, so a program reading
// the JSON gets the bare text.
TEST_F(Messages, UnknownCommandInJsonModeEndsWithItsResult) {
  const RunResult r = Loader({"--json", "updat", "x.vkr"});
  EXPECT_EQ(r.status, 2);
  const auto result = LastJson(r.out);
  EXPECT_EQ(result["outcome"], "usage_error");
  EXPECT_EQ(result["message"], R"(unknown command "updat"; did you mean "update"?)");
}

// A file the user named must exist: its absence is a usage error, not an empty listing. The
// default file is treated differently, as the end of RecordsJsonEndsWithItsResult shows.
TEST_F(Messages, RecordsFileNamedButMissingIsAnErrorNamingIt) {
  const std::string missing = File("no-such.db").string();
  const RunResult r = Loader({"records", "--records", missing});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  // at(0) throws when stderr is empty, so a silent run fails the test instead of reading past the
  // vector.
  EXPECT_EQ(Lines(r.err).at(0), "velkor-loader: --records: " + missing + ": no such file");
  EXPECT_FALSE(fs::exists(missing)) << "reading the records created the file";

  // The option is tried after the command and before it, the second time together with --csv; the
  // error has to come out as JSON in both.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"records", "--records", missing, "--json"},
        std::vector<std::string>{"--json", "records", "--csv", "--records", missing}}) {
    const RunResult j = Loader(args);
    EXPECT_EQ(j.status, 2);
    // Exactly one line: the result, with no record rows before it.
    ASSERT_EQ(Lines(j.out).size(), 1u) << j.out;
    const auto result = LastJson(j.out);
    EXPECT_EQ(result["type"], "result");
    EXPECT_EQ(result["command"], "records");
    EXPECT_EQ(result["outcome"], "usage_error");
    EXPECT_EQ(result["exit_status"], 2);
    EXPECT_EQ(result["message"], "--records: " + missing + ": no such file");
  }
}

TEST_F(Messages, RecordsJsonEndsWithItsResult) {
  // A failed update is recorded too: one row without any controller.
  const fs::path db = File("records.db");
  const fs::path image = MakeImage(2, "fw.vkr");
  // The test links nothing as COM9, so the update ends with status 4, and this failure is what
  // supplies the single row listed below.
  EXPECT_EQ(
      Loader({"-q", "update", image.string(), "--port", "COM9", "--records", db.string()}).status,
      4);
  const RunResult r = Loader({"records", "--records", db.string(), "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto lines = Lines(r.out);
  // One record and then the result make two lines; "count" covers the records alone, hence 1.
  ASSERT_EQ(lines.size(), 2u) << r.out;
  EXPECT_EQ(nlohmann::json::parse(lines[0])["type"], "record");
  const auto result = LastJson(r.out);
  EXPECT_EQ(result["type"], "result");
  EXPECT_EQ(result["command"], "records");
  EXPECT_EQ(result["outcome"], "listed");
  EXPECT_EQ(result["exit_status"], 0);
  EXPECT_EQ(result["count"], 1);
  EXPECT_EQ(result["records"], db.string());

  // Nothing recorded yet under the default file: no rows, still a result.
  std::vector<std::string> env;
  // Any existing XDG_DATA_HOME is dropped before the test's own is added. With the name in the
  // environment twice, it would be up to the child which value counts.
  for (const std::string& entry : Env()) {
    if (!entry.starts_with("XDG_DATA_HOME=")) env.push_back(entry);
  }
  env.push_back("XDG_DATA_HOME=" + File("data").string());
  // Without --records the loader falls back to its default place, here below a folder the test has
  // not filled. That ends with status 0 and a count of 0, where a missing file given by name ends
  // with 2.
  const RunResult none = RunProgram({kLoader, "records", "--json"}, env);
  EXPECT_EQ(none.status, 0) << none.err;
  ASSERT_EQ(Lines(none.out).size(), 1u) << none.out;
  EXPECT_EQ(LastJson(none.out)["count"], 0);
}

TEST_F(Messages, PortWithoutDeviceHintsAtThePortsListing) {
  const std::string hint = "; run velkor-loader ports to see which ports there are";
  const std::string missing = File("no-such-tty").string();
  const struct {
    std::string port;
    std::string line;
  } cases[] = {
      {"COM50", "velkor-loader: COM50: no device has this COM number" + hint},
      {missing, "velkor-loader: " + missing + ": No such file or directory" + hint},
  };
  for (const auto& c : cases) {
    for (const char* command : {"version", "update"}) {
      std::vector<std::string> args{command, "--port", c.port};
      if (std::string_view(command) == "update") {
        args.insert(args.begin() + 1, MakeImage(2, "fw.vkr").string());
      }
      const RunResult r = Loader(args);
      EXPECT_EQ(r.status, 4) << r.err;
      EXPECT_EQ(LastLine(r.err), c.line);
    }
  }
  // A device that is there but is no serial port is no case for the listing.
  const fs::path plain = File("plain-file");
  WriteFileBytes(plain, {});
  const RunResult other = Loader({"version", "--port", plain.string()});
  EXPECT_EQ(other.status, 4);
  EXPECT_NE(other.err.find("velkor-loader: " + plain.string() + ": "), std::string::npos)
      << other.err;
  EXPECT_EQ(other.err.find(hint), std::string::npos) << other.err;
}

// One rule for every range: START to END, END the first byte after it, in
// the check, the verbose lines and the JSON alike.
TEST_F(Messages, ProgrammedRangeEndsExclusiveEverywhere) {
  const fs::path image = ShortImage(2, "fw.vkr");
  const RunResult json = Loader({"--json", "check", image.string()});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto fit = LastJson(json.out)["fits"].at(0);
  // Writes a number the way the loader's text does, in capitals and without leading zeros, as in
  // 0x4000. The longest result, 0x and eight digits with the terminator, takes 11 of the 16 bytes.
  const auto hex = [](int value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
    return std::string(text);
  };
  const int start = fit["program_start"];
  const int end = fit["program_end"];
  const int transferEnd = fit["transfer_end"];
  // With 0x4000 as the exclusive end, the last byte programmed is at 0x3FFF. Output that named the
  // last byte instead would print 0x3FFF and fail the searches below.
  ASSERT_EQ(end, 0x4000) << "the family's range as the fixture makes it";
  const std::string range = "programmed range " + hex(start) + " to " + hex(end);

  const RunResult check = Loader({"check", image.string()});
  // The punctuation after the range closes the number, so that 0x40000 could not pass for 0x4000.
  EXPECT_NE(check.out.find(range + ";"), std::string::npos) << check.out;

  auto sim = StartSim({"--code", "2", "--link", "3"});
  const RunResult verbose = Loader({"-v", "update", image.string(), "--port", "COM3"});
  ASSERT_EQ(verbose.status, 0) << verbose.err;
  EXPECT_NE(verbose.err.find(range + ","), std::string::npos) << verbose.err;
  // The transfer has an end of its own in the JSON, so this line is checked against transfer_end
  // and not against the programmed end.
  EXPECT_NE(verbose.err.find("* transfer: " + hex(start) + " to " + hex(transferEnd) + ","),
            std::string::npos)
      << verbose.err;
}

// The version of a result is the answer to the version request; what the
// application said when it identified itself stays in its event.
TEST_F(Messages, VersionWithoutVersionReplyHasNullVersion) {
  // The reply bytes 02 0F 20 become 2.15.20: the first two are shown in decimal, the last by its
  // hex digits, and 0x20 is also the controller code 32 expected below. With this fault the
  // controller still identifies itself, but the version request gets no answer.
  auto sim = StartSim({"--code", "32", "--application", "--app-reply", "020F20", "--fault",
                       "silent:app,skip=1", "--link", "6"});
  const RunResult r = Loader({"--json", "version", "--port", "COM6"});
  EXPECT_EQ(r.status, 1) << r.err;
  bool identified = false;
  for (const std::string& line : Lines(r.out)) {
    const auto object = nlohmann::json::parse(line);
    // value() supplies "" for objects without an "event" key, such as the final result, so these
    // are passed over.
    if (object.value("event", "") == "identified") {
      identified = true;
      EXPECT_EQ(object["version"], "2.15.20") << line;
    }
  }
  EXPECT_TRUE(identified) << r.out;
  const auto result = LastJson(r.out);
  EXPECT_EQ(result["outcome"], "no_version_reply");
  EXPECT_TRUE(result["version"].is_null()) << result;
  EXPECT_EQ(result["controller_code"], 32);
}

TEST_F(Messages, SimVersionIsTheProgramsAndAppVersionTheFirmwares) {
  const RunResult own = RunProgram({kSim, "--version"}, Env());
  EXPECT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(own.out, "velkor-sim " + std::string(velkor::kToolVersion) + "\n");

  // The old name of --app-version still serves, with a word on stderr.
  int link = 20;
  // Counting up gives the two simulators COM21 and COM22, so neither run depends on the link the
  // other one left.
  for (const char* option : {"--app-version", "--version"}) {
    auto sim = StartSim(
        {"--code", "6", "--application", option, "2.21", "--link", std::to_string(++link)});
    const RunResult r = Loader({"version", "--port", "COM" + std::to_string(link)});
    EXPECT_EQ(r.status, 0) << option << ": " << r.err;
    // The third part is the controller code in two digits: 2.21 and code 6 give 2.21.06.
    EXPECT_EQ(r.out, "2.21.06\n") << option;
  }
}

// The help names each value and leaves out the parser's notes; each
// command lists the exit statuses it can end with, said for it, and its
// examples; every line fits 80 columns.
TEST_F(Messages, HelpNamesValuesAndOnlyTheStatusesThatApply) {
  const struct {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> statuses;  // "" for none
  } cases[] = {
      {{kLoader, "--help"},
       {"--trace FILE", "station: 141"},
       {"0", "1", "2", "3", "4", "5", "130"}},
      {{kLoader, "update", "--help"},
       {"-p,--port PORT", "--expect-sha256 HEX", "--records PATH", "  FILE  ",
        "  0    \"Update Complete. Turn off power.\"\n", "Examples:\n  velkor-loader update ",
        "velkor-sim make-image"},
       {"0", "1", "2", "3", "4", "5", "130"}},
      {{kLoader, "version", "--help"},
       {"-p,--port PORT", "  0    a version text", "Examples:\n  velkor-loader version"},
       {"0", "1", "2", "4", "130"}},
      {{kLoader, "check", "--help"},
       {"--code N", "  0    the file fits a controller", "velkor-loader check firmware.vkr"},
       {"0", "1", "2", "3", "5"}},
      {{kLoader, "profiles", "--help"},
       {"--code N", "velkor-loader profiles --code 20"},
       {"0", "2", "5"}},
      {{kLoader, "ports", "--help"},
       {"--probe  ", "velkor-loader ports --probe"},
       {"0", "2", "130"}},
      {{kLoader, "station", "--help"},
       {"-p,--port PORT ...", "--records PATH", "--no-records  ", "141 when the reader",
        "velkor-loader station sample.vkr -p COM7 -p COM8"},
       {"0", "1", "2", "130"}},
      {{kLoader, "records", "--help"},
       {"--since TIME", "--port PORT", "--records PATH", "velkor-loader records --since"},
       {"0", "1", "2"}},
      {{kSim, "--help"},
       {"--code CODE", "--app-version MAJOR.MINOR", "--version [MAJOR.MINOR]", "--rates RATE,...",
        "--no-wake-up  ", "--link N", "--fault KIND:STEP[,OPTION...]"},
       {}},
      {{kSim, "make-image", "--help"},
       {"--code CODE", "--out FILE", "make-image writes a sample", "Examples:"},
       {}},
  };
  for (const auto& c : cases) {
    const RunResult r = RunProgram(c.args, Env());
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& shown : c.shown)
      EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
    // The option column, before each option's text.
    for (const std::string& line : Lines(r.out)) {
      if (!line.starts_with("  -") && !line.starts_with("  FILE")) continue;
      const std::string column = line.substr(0, 30);
      for (const char* artefact : {" TEXT", "Excludes", "{", "REQUIRED", " INT", " UINT"}) {
        EXPECT_EQ(column.find(artefact), std::string::npos) << artefact << " in " << line;
      }
    }
    for (const std::string& line : Lines(r.out)) EXPECT_LE(line.size(), 80u) << line;
    // Only velkor-sim's own help lists the faults, and points to them by name.
    EXPECT_EQ(r.out.find("see below"), std::string::npos) << r.out;
    if (c.args[0] == kSim) {
      EXPECT_EQ(r.out.find("KIND    silent") != std::string::npos, c.args[1] == "--help") << r.out;
    }
    if (c.args[0] != kLoader) continue;
    // No command's help speaks of another's outcome.
    if (c.args[1] != "--help") {
      EXPECT_EQ(r.out.find("(update: "), std::string::npos) << r.out;
    }
    std::vector<std::string> statuses;
    bool table = false;
    for (const std::string& line : Lines(r.out)) {
      if (line == "Exit status:") {
        table = true;
      } else if (line.empty()) {
        table = false;
      } else if (table && line.size() > 2 && line[2] != ' ') {
        statuses.push_back(line.substr(2, line.find(' ', 2) - 2));
      }
    }
    EXPECT_EQ(statuses, c.statuses) << r.out;
  }
}

// On a terminal the help is wrapped to its width: the texts go on over
// further lines under their column, and the examples keep their lines.
TEST_F(Messages, HelpWrapsToTheTerminal) {
  RunOptions terminal;
  terminal.terminal = true;
  terminal.columns = 60;
  const RunResult r = Loader({"update", "--help"}, terminal);
  EXPECT_EQ(r.status, 0) << r.err;
  auto lines = Lines(r.out);
  for (auto& line : lines) {
    if (line.ends_with('\r')) line.pop_back();
  }
  const auto examples = std::find(lines.begin(), lines.end(), "Examples:");
  ASSERT_NE(examples, lines.end()) << r.out;
  for (auto line = lines.begin(); line != examples; ++line) EXPECT_LE(line->size(), 60u) << *line;
  // --port's text, under its column.
  const auto port = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.starts_with("  -p,--port PORT");
  });
  ASSERT_NE(port, lines.end());
  const std::size_t column = port->find("COMn");
  ASSERT_NE(column, std::string::npos) << *port;
  EXPECT_EQ(std::next(port)->find_first_not_of(' '), column) << *std::next(port);
  EXPECT_NE(r.out.find("velkor-loader --json update firmware.vkr -p serial:A10K5XQ2 >result.jsonl"),
            std::string::npos)
      << r.out;
}

// The codes with a profile and their families; a code without one is
// looked up, and said to have none.
TEST_F(Messages, ProfilesListsTheSupportedCodes) {
  const RunResult all = Loader({"profiles"});
  EXPECT_EQ(all.status, 0) << all.err;
  const auto lines = Lines(all.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("CODES")) << lines[0];
  EXPECT_TRUE(
      std::regex_search(all.out, std::regex(R"(\n2, 3, 26 +1 +1 +20480 B +0x2 +9600 baud\n)")))
      << all.out;
  EXPECT_TRUE(std::regex_search(all.out, std::regex(R"(\n32 to 47 +6 +1 +65536 B )"))) << all.out;

  const RunResult json = Loader({"--json", "profiles"});
  EXPECT_EQ(json.status, 0) << json.err;
  const auto result = LastJson(json.out);
  EXPECT_EQ(result["outcome"], "listed");
  EXPECT_EQ(result["profiles"].size(), lines.size() - 1);
  // Each code in one profile at most; 20 in none.
  std::set<int> codes;
  for (const auto& p : result["profiles"]) {
    for (const int code : p["controller_codes"]) EXPECT_TRUE(codes.insert(code).second) << code;
  }
  EXPECT_TRUE(codes.contains(3));
  EXPECT_FALSE(codes.contains(20));

  const struct {
    const char* code;
    int status;
    const char* shown;
  } lookups[] = {{"3", 0, "2, 3, 26 "}, {"20", 5, "controller code 20 has no profile"}};
  for (const auto& c : lookups) {
    const RunResult r = Loader({"profiles", "--code", c.code});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE((r.out + r.err).find(c.shown), std::string::npos) << r.out << r.err;
  }
}

// Over the fake machine of tests/fixtures, whose two built-in UARTs are
// linked as COM3 and COM4; nothing is opened, as --usb-only skips both.
TEST_F(Messages, UsbOnlyWithoutUsbPortSaysWhichPortsWereSkipped) {
  const fs::path machine = VELKOR_FIXTURES_DIR "/machine";
  Link(3, machine / "dev" / "ttyS0");
  Link(4, machine / "dev" / "ttyS1");
  std::vector<std::string> env = Env();
  env.push_back("VELKOR_TEST_DEVICE_ROOT=" + machine.string());
  const std::string com3 = "COM3 (" + (machine / "dev" / "ttyS0").string() + ")";
  const std::string com4 = "COM4 (" + (machine / "dev" / "ttyS1").string() + ")";
  const std::string detail =
      "velkor-loader: no USB serial port found; 2 ports skipped as not USB: " + com3 + ", " + com4;

  const RunResult plain = RunProgram({kLoader, "version", "--usb-only"}, env);
  EXPECT_EQ(plain.status, 4);
  EXPECT_EQ(LastLine(plain.err), detail) << plain.err;

  const RunResult verbose = RunProgram({kLoader, "-v", "version", "--usb-only"}, env);
  EXPECT_EQ(verbose.status, 4);
  const auto lines = Lines(verbose.err);
  for (const std::string& line :
       {"* " + com3 + ": skipped, not USB (built-in UART)",
        "* " + com4 + ": skipped, not USB (built-in UART)",
        std::string("* 253 COM numbers without a device passed over"), detail}) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end())
        << "no line " << line << " in\n"
        << verbose.err;
  }
  // A COM number without a device is no port skipped for its kind.
  EXPECT_EQ(verbose.err.find("COM5"), std::string::npos) << verbose.err;
}

// What a program wrote so far into `path`.
std::string TextOf(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A password in the server's name, in each form libpq takes, is gone from
// the program's arguments (what ps shows every user) once it runs.
TEST_F(Messages, ServerPasswordLeavesTheProcessArguments) {
  const std::string secret = "S3cret-Pw";
  const std::string dir = File("no-server").string();
  fs::create_directories(dir);
  struct Case {
    std::vector<std::string> args;
    std::string kept;  // still shown
  };
  const std::vector<Case> cases = {
      {{"--records-server", "postgresql://viewer:" + secret + "@/line?host=" + dir},
       "postgresql://viewer:*********@/line?host=" + dir},
      {{"--records-server=host=" + dir + " dbname=line user=viewer password=" + secret},
       "user=viewer password=***"},
      {{"--records-server", "postgresql:///line?password=" + secret + "&host=" + dir},
       "&host=" + dir},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const fs::path log = File("serve-" + std::to_string(++n) + ".log");
    std::vector<std::string> argv{kLoader, "serve", "--http", "127.0.0.1:0"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    velkor::testing::Process serve(argv, Env(), log);
    const auto logText = [&] { return TextOf(log); };
    ASSERT_TRUE(velkor::testing::WaitUntil([&] {
      return logText().find("the line's page: http://") != std::string::npos;
    })) << logText();
    std::ifstream in("/proc/" + std::to_string(serve.Pid()) + "/cmdline");
    std::string shown(std::istreambuf_iterator<char>(in), {});
    std::replace(shown.begin(), shown.end(), '\0', ' ');
    EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    EXPECT_NE(shown.find(c.kept), std::string::npos) << shown;
    EXPECT_EQ(logText().find(secret), std::string::npos) << logText();
    EXPECT_EQ(serve.Stop(), 0) << logText();
  }
}

// A port that a page already listens on is refused to a second one (status
// 1), not shared with it: connections would go to either.
TEST_F(Messages, ServeRefusesAPortThatAnotherPageHolds) {
  const std::string server = "host=" + File("no-server").string() + " dbname=line";
  const fs::path log = File("first.log");
  velkor::testing::Process first(
      {kLoader, "serve", "--http", "127.0.0.1:0", "--records-server", server}, Env(), log);
  const std::regex listening("the line's page: http://127\\.0\\.0\\.1:([0-9]+)/");
  std::string port;
  ASSERT_TRUE(velkor::testing::WaitUntil([&] {
    const std::string text = TextOf(log);
    std::smatch page;
    if (!std::regex_search(text, page, listening)) return false;
    port = page[1];
    return true;
  })) << TextOf(log);
  const RunResult second =
      Loader({"serve", "--http", "127.0.0.1:" + port, "--records-server", server});
  EXPECT_EQ(second.status, 1) << second.err;
  EXPECT_NE(second.err.find("cannot listen on 127.0.0.1:" + port), std::string::npos) << second.err;
  EXPECT_EQ(first.Stop(), 0) << TextOf(log);
}

}  // namespace
}  // namespace velkor::clitest
