// velkor-loader: the window's Update and MC Version commands for scripts and
// production lines, plus a listing of the serial ports.
#include <CLI/CLI.hpp>
#include <cctype>
#include <cstdio>
#include <string>

#include "Commands.hpp"
#include "Console.hpp"
#include "ExitStatus.hpp"
#include "PortSelect.hpp"
#include "Ports.hpp"
#include "Production.hpp"
#include "velkor/Version.hpp"

namespace {

using namespace velkor::cli;

constexpr const char* kSynopsis =
    "usage: velkor-loader update FILE [--port PORT] [--high-speed]\n"
    "       velkor-loader version [--port PORT] [--high-speed]\n"
    "       velkor-loader ports [--probe] [--json]\n"
    "       velkor-loader --help | --version\n";

// "com7" and "7" name COM7 as the window's "COM7" does; a device path and
// anything else go to the core as typed (an unknown name finds no controller).
std::string PortText(const std::string& arg) {
  std::string digits = arg;
  if (arg.size() > 3 && (arg[0] == 'c' || arg[0] == 'C') && (arg[1] == 'o' || arg[1] == 'O') &&
      (arg[2] == 'm' || arg[2] == 'M')) {
    digits = arg.substr(3);
  }
  const bool number = !digits.empty() && digits.size() <= 3 &&
                      digits.find_first_not_of("0123456789") == std::string::npos;
  return number ? "COM" + digits : arg;
}

void AddLinkOptions(CLI::App& command, SurfaceOptions& options, std::string& port) {
  command.add_option("--port", port,
                     "COMn (COM1 to COM255), a device path such as /dev/ttyUSB0, "
                     "usb:VID:PID[:SERIAL] or serial:SERIAL; "
                     "without it every port from COM1 to COM255 is tried");
  command.add_flag("--high-speed", options.highSpeed,
                   "High Speed Direct Connection: wake the controller at 38400 baud first");
  command.add_flag("--usb-only", options.usbOnly,
                   "the scan skips every port that is not a USB adapter or CDC-ACM device");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "Writes new firmware into a Velkor motor controller over a serial port, or shows which "
      "firmware it runs.",
      "velkor-loader"};
  app.set_version_flag("--version", "velkor-loader " + std::string(velkor::kToolVersion));
  app.require_subcommand(1);
  app.footer(std::string(kExitStatusHelp));

  SurfaceOptions options;
  std::string port;
  CLI::App* update = app.add_subcommand("update", "Write FILE into the motor controller");
  update->add_option("FILE", options.fileName, "firmware image file (.VKR)")->required();
  AddLinkOptions(*update, options, port);
  CLI::App* version =
      app.add_subcommand("version", "Show which firmware the motor controller runs");
  AddLinkOptions(*version, options, port);
  PortsOptions portsOptions;
  CLI::App* ports = app.add_subcommand("ports", "List the serial ports and which adapter each is");
  ports->add_flag("--probe", portsOptions.probe, "also open each port briefly: does it open now?");
  ports->add_flag("--json", portsOptions.json, "one JSON object per line");
  const ProductionCommands production(app, *update);

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::fprintf(stderr, "velkor-loader: %s\n%s", e.what(), kSynopsis);
    return kUsage;
  }

  const PortSelection chosen = SelectPort(port);
  if (!chosen.error.empty()) {
    std::fprintf(stderr, "velkor-loader: %s\n", chosen.error.c_str());
    return kUsage;
  }
  if (!port.empty()) options.port = PortText(chosen.port);
  InstallInterruptHandler();
  if (const auto status = production.Run(PortText)) return *status;
  if (update->parsed()) return RunUpdate(options);
  if (version->parsed()) return RunVersion(options);
  return ListPorts(stdout, portsOptions);
}
