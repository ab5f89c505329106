#include "Commands.hpp"

#include <cstdio>
#include <exception>

#include "Console.hpp"
#include "ExitStatus.hpp"
#include "Ports.hpp"
#include "velkor/Errors.hpp"
#include "velkor/f_Update.hpp"

namespace velkor::cli {

namespace {

constexpr const char* kInterruptedInTransfer =
    "Update interrupted. Cycle power to motor controller and update again.";
constexpr const char* kInterruptedOutside = "Interrupted.";
constexpr const char* kNoVersionReply = "The motor controller did not answer the version request.";

enum class Command { Update, Version };

int Run(Command command, const SurfaceOptions& options) {
  Progress progress(stdout, StdoutIsTerminal());
  CliSurface surface(options, progress);
  // Whatever the way out, the core has closed the port and the file by the
  // time an error reaches here.
  const auto report = [&progress](const char* text) {
    progress.EndLine();
    std::fprintf(stderr, "%s\n", text);
  };
  try {
    TfUpdate loader(surface);
    if (options.usbOnly) loader.ScanFilter = UsbOnlyScanFilter();
    if (command == Command::Update) {
      loader.btPGMLoadClick();
      return StatusFor(loader.LastOutcome());
    }
    loader.btVersionClick();
    if (loader.LastOutcome() == Outcome::NoVersionReply) report(kNoVersionReply);
    return StatusFor(loader.LastOutcome());
  } catch (const Cancelled& e) {
    report(e.TransferStarted() ? kInterruptedInTransfer : kInterruptedOutside);
    return kInterrupted + (InterruptSignal() != 0 ? InterruptSignal() : SIGINT);
  } catch (const std::exception& e) {
    // ConvertError, FileError and anything else the window would show in its
    // top-level error box.
    report(e.what());
    return kFailed;
  }
}

}  // namespace

int RunUpdate(const SurfaceOptions& options) { return Run(Command::Update, options); }

int RunVersion(const SurfaceOptions& options) { return Run(Command::Version, options); }

}  // namespace velkor::cli
