// `ports [--probe]`: every serial port the system knows, and which adapter
// each is; with --json one object per port, then the result.
#include "Command.hpp"
#include "ExitStatusHelp.hpp"
#include "Ports.hpp"

namespace velkor::cli {

namespace {

int RunPorts(const CommandOptions& options) {
  if (!options.json) return ListPorts(stdout, nullptr, options.probe);
  const auto start = std::chrono::steady_clock::now();
  Result report;
  report.command = "ports";
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  // Texts for the operator go to stderr in JSON mode.
  report.exitStatus = ListPorts(stderr, &rows, options.probe);
  report.outcome = report.exitStatus == kOk ? ResultOutcome(ToolOutcome::Listed)
                                            : ResultOutcome(Outcome::Cancelled);
  // One object per port for a script that reads line by line, then the
  // result, which lists them again.
  for (const auto& row : rows) {
    nlohmann::ordered_json line = {{"type", "port"}, {"schema_version", kJsonSchemaVersion}};
    line.update(row);
    WriteJsonLine(stdout, line);
  }
  report.extra["ports"] = std::move(rows);
  return Conclude(report, start, true);
}

class PortsCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions& options) override {
    command.add_flag("--probe", options.probe, "also open each port briefly: does it open now?");
  }
  int Run(CommandOptions& options) override { return RunPorts(options); }
};

}  // namespace

std::unique_ptr<Command> MakePortsCommand() { return std::make_unique<PortsCommand>(); }

}  // namespace velkor::cli
