/*
 * Runs the update and version commands from their options to an exit status, and holds the option,
 * refusal and result helpers that commands share. Run makes one Result and one UpdateRun, lends
 * them to the gates, the observer and the error callback, and then presses one loader button. The
 * loader calls back: FileGate records the file's facts and signature, StartGate passes events on
 * and acts just before programming. An outcome or an exception is then folded into the Result,
 * which Conclude times, completes through the caller's hook and prints.
 */
#include "Commands.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "Console.hpp"
#include "ExitStatusHelp.hpp"
#include "FirmwareFacts.hpp"
#include "HelpTexts.hpp"
#include "PortArgument.hpp"
#include "PortSelect.hpp"
#include "Ports.hpp"
#include "Printable.hpp"
#include "RunObserver.hpp"
#include "velkor/Errors.hpp"
#include "velkor/f_Update.hpp"

namespace velkor::cli {

namespace {

// Used when the cancellation says the transfer had started: the controller may then hold part of
// an image, so the text asks for another update.
constexpr const char* kInterruptedInTransfer =
    "Update interrupted. Cycle power to motor controller and update again.";
constexpr const char* kInterruptedOutside = "Interrupted.";
constexpr const char* kNoVersionReply = "The motor controller did not answer the version request.";

enum class Command { Update, Version };

std::filesystem::path PathOf(const std::string& utf8) {
  // The u8string makes the path constructor read the bytes as UTF-8. From a plain std::string,
  // Windows would read them in the process's code page, and a name outside ASCII could lead to
  // another file or none.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string HexByte(int value) {
  char text[8];
  // Two digits are a minimum, not a limit: 10 gives 0x0A and 300 gives 0x12C.
  std::snprintf(text, sizeof text, "0x%02X", static_cast<unsigned>(value));
  return text;
}

std::string TransferFailure(Outcome outcome) {
  switch (outcome) {
    case Outcome::TransferFailedChecksum:
      return "a block reply carried another checksum than the block's";
    case Outcome::TransferFailedNoBlockReply:
      return "a block reply did not arrive complete within its time";
    case Outcome::TransferFailedNoReplyEnd:
      return "a block reply arrived without the \".\" that ends it";
    case Outcome::TransferFailedNulNotRepaired:
      return "a block reply held a NUL byte that was not made good";
    case Outcome::TransferFailedNoProgramReply:
      return "the controller did not answer the program request";
    default:
      // Empty means that the outcome has no transfer reason; ErrorDetail then gives no detail
      // unless a refused port supplies one.
      return "";
  }
}

// The facts the detail lines and the result need from one update run.
struct UpdateRun {
  // A reference, so the caller's options must outlive the run.
  const CommandOptions& options;
  std::optional<FirmwareFacts> facts;  // of the file as the update read it
  // Stays empty until the file has passed the digest check, so ErrorDetail tests it before use.
  std::optional<SignatureDecision> signature;
};

// --expect-sha256 named another file: the update ends before any port.
class DigestRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The file as the core read it, once, before any port: its facts, the
// digest it must have and its signature.
class FileGate : public ImageGate {
 public:
  FileGate(UpdateRun& run, Result& report, const SignaturePolicy& policy)
      : run_(run), report_(report), policy_(policy) {}

  // The order matters. The facts go into the run and the report first, so a refusal further down
  // still reports which file it concerned; the digest comes next and the signature last. A wrong
  // digest leaves by exception, which Run turns into an outcome of its own, while a signature that
  // is not admitted returns false to the loader.
  bool Admit(const std::string& path, std::span<const std::uint8_t> file) override {
    run_.facts = FactsOf(path, file);
    report_.file = run_.facts->Info();
    const auto& expected = run_.options.expectSha256;
    // An exact text comparison: the same digest in capital letters would count as a mismatch,
    // hence the lowercase rule on the option.
    if (expected && run_.facts->sha256 != *expected) {
      throw DigestRefused(path + ": SHA-256 is " + run_.facts->sha256 + ", not the expected " +
                          *expected);
    }
    run_.signature = Decide(path, file, policy_);
    report_.file->signature = run_.signature->verdict.Info();
    report_.file->unsignedAllowed = run_.signature->unsignedAllowed;
    // The verbose line already includes the --allow-unsigned note, so the separate notice is for
    // Normal only; Quiet gets neither.
    if (run_.options.verbosity == Verbosity::Verbose) {
      std::fprintf(stderr, "velkor-loader: signature: %s\n",
                   Printable(DescribeSignature(*run_.signature)).c_str());
    } else if (run_.signature->unsignedAllowed && run_.options.verbosity == Verbosity::Normal) {
      TellUnsignedAllowed(path);
    }
    return run_.signature->admitted;
  }

 private:
  UpdateRun& run_;
  Result& report_;
  const SignaturePolicy& policy_;
};

// Reached through the callback that Run gives the surface, at whatever point the run has got to.
// The facts, the profile and the identity can each still be missing, so every case tests what it
// needs; an empty string means no detail.
std::string ErrorDetail(Outcome outcome, const UpdateRun& run, const RunObserver& observer) {
  const std::string file = Printable(run.options.surface.fileName);
  const events::ProfileChosen* profile = observer.Profile();
  const events::Identified* identity = observer.Identity();
  switch (outcome) {
    case Outcome::FileOpenError:
      return file + ": " + OpenFailureReason(run.options.surface.fileName);
    case Outcome::NotSigned:
      return run.signature ? Printable(run.signature->detail) : "";
    case Outcome::NoController:
      return observer.NoControllerDetail();
    case Outcome::NotValidFile:
      if (!run.facts) {
        // Refused by its size before it was read.
        std::error_code ec;
        // With no bytes read, the size has to come from the file system. The error_code form keeps
        // a file that has vanished meanwhile from throwing out of the callback.
        const auto size = std::filesystem::file_size(PathOf(run.options.surface.fileName), ec);
        if (ec) return "";
        return file + ": " + std::to_string(size) + " bytes; no firmware image has more than " +
               std::to_string(proto::kLargestFirmwareSize);
      }
      if (profile == nullptr) return "";
      return file + ": " + std::to_string(run.facts->size) + " bytes; controller code " +
             std::to_string(profile->controllerCode) + " needs a file of " +
             std::to_string(profile->firmwareSize) + " bytes";
    case Outcome::WrongFile: {
      if (!run.facts || profile == nullptr) return "";
      std::vector<int> accepted;
      // Tries every byte value, so that however many of them fold to the profile's code, each one
      // ends up in the list of codes the controller takes.
      for (int b = 0; b <= 255; ++b) {
        if (proto::Fold(proto::kFileFolding, b) == profile->foldedCode) accepted.push_back(b);
      }
      const auto at = static_cast<std::size_t>(profile->idOffset);
      // The head may end before the offset, and reading past it would be undefined. -1 is no byte
      // value, so it cannot be mistaken for one read from the file.
      const int byte = at < run.facts->head.size() ? run.facts->head[at] : -1;
      return file + ": code byte " + std::to_string(byte) + " (" + HexByte(byte) + ") at " +
             HexByte(profile->idOffset) + "; controller code " +
             std::to_string(profile->controllerCode) + " takes " + CodeList(accepted);
    }
    case Outcome::NotSupported:
      if (identity == nullptr || !identity->controllerCode) return "";
      return "controller code " + std::to_string(*identity->controllerCode) +
             " has no profile (velkor-loader profiles lists the codes it has)";
    case Outcome::NotUpgradeable: {
      // The digits are two hex pairs, major and minor, printed in decimal: "010A" reads as 1.10. A
      // text of another length has no such split and gives no detail.
      if (identity == nullptr || identity->versionDigits.size() != 4) return "";
      const std::string& d = identity->versionDigits;
      return "controller code " +
             (identity->controllerCode ? std::to_string(*identity->controllerCode) : "?") +
             " runs application version " +
             std::to_string(std::strtol(d.substr(0, 2).c_str(), nullptr, 16)) + "." +
             std::to_string(std::strtol(d.substr(2, 2).c_str(), nullptr, 16)) +
             "; updating needs major version 2 or later";
    }
    default: {
      std::string why = TransferFailure(outcome);
      // Another program took the port just before the program request.
      if (outcome == Outcome::TransferFailed && !observer.LastRefusal().empty()) {
        why = Printable(observer.LastRefusal()) + ", so the program request was not sent";
      }
      // Without a reason the lines below would build a sentence with nothing at its end.
      if (why.empty()) return "";
      // An unplugged adapter: say so, rather than only what went missing.
      if (!observer.LostDevice().empty()) {
        // The reason is kept as the end of the sentence, so a lost adapter reads "MCU 1: ... went
        // away (a write to it failed: unplugged?), so a block reply did not arrive complete within
        // its time".
        why = Printable(observer.LostDevice()) +
              " went away (a write to it failed: unplugged?), so " + why;
      }
      return "MCU " + std::to_string(observer.CurrentMcu()) + ": " + why;
    }
  }
}

// The transfer's time as check estimates it, at the rate the family will
// program at; 0 when it cannot be told.
double EstimatedSeconds(const UpdateRun& run, const RunObserver& observer) {
  const events::ProfileChosen* profile = observer.Profile();
  const events::Identified* identity = observer.Identity();
  if (!run.facts || profile == nullptr || identity == nullptr) return 0;
  const proto::ProfileRow* row = proto::FindProfile(profile->foldedCode);
  // A head that stops short of the row's programEnd is not estimated, so EstimateTransfer only
  // gets one that reaches it.
  if (row == nullptr || run.facts->head.size() < static_cast<std::size_t>(row->programEnd)) {
    return 0;
  }
  const std::int32_t rate = ProgramRate(row->family, identity->rate);
  const TransferEstimate estimate = EstimateTransfer(*row, run.facts->head);
  // estimate.seconds runs parallel to kProbeRates, so the index of the programming rate finds its
  // time. A rate that is not in the list falls through to 0, unknown.
  for (std::size_t i = 0; i < proto::kProbeRates.size(); ++i) {
    if (proto::kProbeRates[i] == rate) return estimate.seconds[i];
  }
  return 0;
}

// Passes every event on; when the transfer is planned, before the first
// program byte, gives the progress its estimate and runs `starting`.
class StartGate : public LoaderObserver {
 public:
  StartGate(RunObserver& next, const UpdateRun& run, const Result& report, Progress& progress)
      : next_(next), run_(run), report_(report), progress_(progress) {}
  void OnEvent(const Event& event) override {
    // The observer must have the event first, because the estimate below reads the profile and
    // identity it holds. The starting hook comes last and runs inside the event: a NotRecorded
    // thrown there leaves through the loader to Run before the first program byte.
    next_.OnEvent(event);
    if (!std::holds_alternative<events::TransferPlanned>(event.data)) return;
    progress_.Estimate(EstimatedSeconds(run_, next_));
    if (run_.options.starting) run_.options.starting(report_);
  }

 private:
  RunObserver& next_;
  const UpdateRun& run_;
  const Result& report_;
  Progress& progress_;
};

// Facts that are not known are left out, so a run that fails early may give no more than the
// outcome and the time.
void VerboseSummary(RunObserver& observer, const Result& r, double seconds) {
  std::string text = "summary: " + std::string(OutcomeName(r.outcome));
  if (r.port) text += ", " + *r.port;
  if (r.lineRate) text += ", identified at " + std::to_string(*r.lineRate) + " baud";
  if (r.programRate) text += ", programmed at " + std::to_string(*r.programRate) + " baud";
  if (r.controllerCode) text += ", controller code " + std::to_string(*r.controllerCode);
  if (r.family) text += ", family " + std::to_string(*r.family);
  if (r.mcuCount)
    text += ", " + std::to_string(*r.mcuCount) + " MCU" + (*r.mcuCount == 1 ? "" : "s");
  char took[32];
  std::snprintf(took, sizeof took, ", %.2f s", seconds);
  observer.Verbose(text + took);
}

// The objects here refer to one another, so their order of declaration counts. The report, the run
// and the policy come first and are destroyed last; the loader, which is given plain pointers to
// the two gates, comes after both and is gone before them.
int Run(Command command, const CommandOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  Result report;
  report.command = command == Command::Update ? "update" : "version";
  const bool quiet = options.verbosity == Verbosity::Quiet;
  // In JSON mode stdout carries JSON only.
  std::FILE* texts = options.json ? stderr : stdout;

  UpdateRun run{options, std::nullopt, std::nullopt};
  SignaturePolicy policy;
  if (command == Command::Update) {
    // Done before the loader exists, so an unusable key ends the command as a usage error with no
    // port tried. Version takes no file and loads no keys.
    if (const auto error = LoadSignaturePolicy(options, policy)) {
      return Refuse("update", ToolOutcome::UsageError, kUsage, *error, options.json);
    }
  }
  FileGate fileGate(run, report, policy);

  StatusStreams streams;
  streams.result = texts;
  // Version sends its connecting texts to stderr, which leaves its answer alone on stdout; update
  // keeps them in the same stream as its result.
  streams.connecting = quiet ? nullptr : command == Command::Version ? stderr : texts;
  // Under --json the events carry the progress.
  Progress progress(quiet || options.json ? nullptr : texts, IsTerminal(texts), TerminalColumns);
  CliSurface surface(options.surface, streams, progress);
  ObserverOutputs outputs;
  outputs.verbose = options.verbosity == Verbosity::Verbose ? stderr : nullptr;
  outputs.trace = options.trace;
  outputs.json = options.json ? stdout : nullptr;
  outputs.scanning = !options.surface.port;
  RunObserver observer(outputs, report, progress);
  StartGate gate(observer, run, report, progress);

  TfUpdate loader(surface);
  loader.SetObserver(&gate);
  if (command == Command::Update) loader.SetImageGate(&fileGate);
  if (options.surface.usbOnly) loader.ScanFilter = UsbOnlyScanFilter();
  // The argument is ignored: the detail is made from the loader's last outcome at the time of the
  // call. The lambda captures locals by reference, so it must not be kept beyond this function.
  surface.ErrorDetail = [&](std::string_view) {
    return ErrorDetail(loader.LastOutcome(), run, observer);
  };
  // Whatever the way out, the core has closed the port and the file by the
  // time an error reaches here.
  const auto fail = [&](const std::string& text, int status) {
    // Ends a progress line that may still be open, so that the error does not continue it.
    progress.EndLine();
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    report.message = text;
    report.exitStatus = status;
  };
  try {
    if (command == Command::Update) {
      loader.btPGMLoadClick();
    } else {
      loader.btVersionClick();
    }
    const Outcome outcome = loader.LastOutcome();
    report.outcome = outcome;
    report.exitStatus = StatusFor(outcome);
    // The first error the surface took wins, then the version text, then the missing reply, and
    // last the general text of the outcome if it has one. Of these branches only the missing reply
    // goes through fail and prints a line here.
    if (surface.FirstError()) {
      report.message = *surface.FirstError();
    } else if (outcome == Outcome::VersionShown) {
      report.version = surface.StatusText();
      report.message = report.version;
    } else if (outcome == Outcome::NoVersionReply) {
      fail(kNoVersionReply, report.exitStatus);
    } else if (!Describe(outcome).text.empty()) {
      report.message = std::string(Describe(outcome).text);
    }
  } catch (const Cancelled& e) {
    report.outcome = Outcome::Cancelled;
    // The status is kInterrupted plus the signal's number. A cancellation with no signal recorded
    // counts as SIGINT and so ends like Ctrl-C.
    fail(e.TransferStarted() ? kInterruptedInTransfer : kInterruptedOutside,
         kInterrupted + (InterruptSignal() != 0 ? InterruptSignal() : SIGINT));
  } catch (const NotRecorded& e) {
    // NotRecorded and DigestRefused are both runtime_errors, so their handlers must stay before
    // the general one, which would otherwise report them under the loader's last outcome.
    report.outcome = ToolOutcome::NotRecorded;
    fail(e.what(), kFailed);
  } catch (const DigestRefused& e) {
    report.outcome = ToolOutcome::DigestMismatch;
    report.exitStatus = kFileProblem;
    report.message = e.what();
    // Printable is applied to the printed line only, since the message holds the path as given;
    // the report keeps the raw text.
    std::fprintf(stderr, "velkor-loader: %s\n", Printable(e.what()).c_str());
  } catch (const std::exception& e) {
    // ConvertError, FileError and anything else the window would show in its
    // top-level error box.
    report.outcome = loader.LastOutcome();
    fail(e.what(), kFailed);
  }
  progress.EndLine();
  // The file was refused before FileGate saw it, so the report has no file yet. Its name and size
  // are filled in here, with 0 when the size cannot be had.
  if (report.Is(Outcome::NotValidFile) && !run.facts) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(PathOf(options.surface.fileName), ec);
    report.file = FileInfo{options.surface.fileName, ec ? 0 : static_cast<std::int64_t>(size), {}};
  }
  // A scan that found no controller has no port of its own: the last COM
  // number it tried is none.
  if (!options.surface.port && observer.Identity() == nullptr) {
    report.port.reset();
    report.devicePath.reset();
  }
  // Has to follow the reset above, or a scan that found nothing would report the serial number of
  // a port it merely tried.
  if (report.devicePath) report.usbSerial = UsbSerialOfDevice(*report.devicePath);
  // The identify reply's version is update's fact; version's result carries
  // only the answer to its own request.
  if (command == Command::Version && !report.Is(Outcome::VersionShown)) {
    report.version.reset();
  }
  // A trace that fails midway does not stop a transfer (that would leave the
  // controller half written); the command ends with the error instead.
  if (options.trace != nullptr && (std::fflush(options.trace) != 0 || std::ferror(options.trace))) {
    // The flush forces out what is still buffered, so a full disk is noticed now; ferror remembers
    // a write that failed earlier.
    const std::string text = "velkor-loader: --trace: writing " + Printable(options.tracePath) +
                             " failed; the trace is incomplete";
    std::fprintf(stderr, "%s\n", text.c_str());
    // A run that failed already keeps its own status.
    if (report.exitStatus == kOk) report.exitStatus = kFailed;
  }
  // Written before options.concluded runs, so what that hook adds reaches the JSON object but not
  // this line.
  VerboseSummary(observer, report,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return Conclude(report, start, options.json, options.concluded);
}

}  // namespace

int Conclude(Result& report, std::chrono::steady_clock::time_point start, bool json,
             const std::function<void(Result&)>& then) {
  report.durationS =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The hook runs after the duration is set and before the output, so what it changes, the exit
  // status included, counts both in the JSON line and in the value returned.
  if (then) then(report);
  if (json) WriteJsonLine(stdout, ToJson(report));
  return report.exitStatus;
}

int Refuse(std::string_view command, ResultOutcome outcome, int status, const std::string& line,
           bool json) {
  // The clock starts here, so the duration covers the refusal alone. Conclude gets no hook:
  // options.concluded does not run for a refused command line.
  const auto start = std::chrono::steady_clock::now();
  std::fprintf(stderr, "velkor-loader: %s\n", line.c_str());
  Result report;
  report.command = command;
  report.outcome = outcome;
  report.exitStatus = status;
  report.message = line;
  return Conclude(report, start, json);
}

void AddSignatureOptions(CLI::App& command, CommandOptions& options) {
  // Each --trusted-key takes one file. By default CLI11 lets an option that fills a vector take
  // the words after it too, and FILE itself could end up as a key.
  command
      .add_option("--trusted-key", options.trustedKeys,
                  std::string("trust signatures of this minisign public key (.pub); repeat for "
                              "more; beside the keys in ") +
                      kTrustedKeyFoldersShown)
      ->type_name("FILE")
      ->allow_extra_args(false);
  auto* require = command.add_flag(
      "--require-signature", options.requireSignature,
      "refuse FILE unless a trusted key signed it (FILE.minisig), even with no trusted key "
      "configured; with one configured that is the default");
  // Because of excludes, CLI11 rejects a command line that has both flags; the pointer kept above
  // is needed for this.
  command
      .add_flag("--allow-unsigned", options.allowUnsigned,
                "take FILE without a trusted signature where one is required; the result and the "
                "record say so")
      ->excludes(require);
}

std::optional<std::string> LoadSignaturePolicy(const CommandOptions& options,
                                               SignaturePolicy& policy) {
  std::vector<std::filesystem::path> files;
  for (const auto& name : options.trustedKeys) files.push_back(PathOf(name));
  try {
    policy.keys = LoadTrustedKeys(files, TrustedKeyFolders());
  } catch (const SignatureError& e) {
    // A key error becomes one line for the caller to refuse with. The two flags below are not
    // copied then, so the policy must not be used after an error.
    return Printable(e.what());
  }
  policy.requireSignature = options.requireSignature;
  policy.allowUnsigned = options.allowUnsigned;
  return std::nullopt;
}

void TellUnsignedAllowed(const std::string& path) {
  std::fprintf(stderr,
               "velkor-loader: %s is not signed by a trusted key; --allow-unsigned lets it "
               "through\n",
               Printable(path).c_str());
}

// Every check but Unsigned and Unreadable dereferences keyId, so such a verdict must carry one.
// The reason and the trusted comment go in unaltered; a caller that prints the text passes it
// through Printable, as FileGate does.
std::string DescribeSignature(const SignatureDecision& decision) {
  const SignatureVerdict& v = decision.verdict;
  std::string text;
  switch (v.check) {
    case SignatureCheck::Unsigned:
      text = "none";
      break;
    case SignatureCheck::Unreadable:
      text = "unreadable: " + v.reason;
      break;
    case SignatureCheck::Trusted:
      text = "key " + *v.keyId + ", trusted";
      break;
    case SignatureCheck::UnknownKey:
      text = "key " + *v.keyId + ", not a trusted key here";
      break;
    default:
      text = "key " + *v.keyId + ", not trusted: " + v.reason;
      break;
  }
  if (v.trustedComment) text += "; trusted comment: \"" + *v.trustedComment + "\"";
  if (decision.unsignedAllowed) text += "; let through by --allow-unsigned";
  return text;
}

// CLI11 writes to the bound variables when it parses, after this has returned, so both must
// outlive the command. The port stays plain text until ResolvePort turns it into options.port.
void AddLinkOptions(CLI::App& command, SurfaceOptions& options, std::string& port) {
  command.add_option("-p,--port", port, kPortOptionHelp)->type_name("PORT");
  command.add_flag("--high-speed", options.highSpeed,
                   "High Speed Direct Connection: wake the controller at 38400 baud first");
  command.add_flag("--usb-only", options.usbOnly,
                   "the scan skips every port that is not a USB adapter or CDC-ACM device");
}

std::optional<std::string> ResolvePort(bool given, const std::string& port,
                                       SurfaceOptions& options) {
  std::optional<std::string> text;
  std::string source = "--port";
  // The flag tells an empty --port from an absent one: even an empty --port hides VELKOR_PORT. The
  // source is kept so that an error names where the port came from.
  if (given) {
    text = port;
  } else if (const char* env = std::getenv("VELKOR_PORT")) {
    text = env;
    source = "VELKOR_PORT";
  }
  // No port named is not an error: options.port stays as it is, and Run scans when it is unset.
  if (!text) return std::nullopt;
  // usb:... and serial:... become the one port whose identity matches.
  const PortSelection chosen = SelectPort(*text);
  if (!chosen.error.empty()) return source + ": " + chosen.error;
  std::string error;
  options.port = PortFromArgument(chosen.port, error);
  if (!options.port) return source + ": " + error;
  return std::nullopt;
}

int RunUpdate(const CommandOptions& options) { return Run(Command::Update, options); }

int RunVersion(const CommandOptions& options) { return Run(Command::Version, options); }

}  // namespace velkor::cli
