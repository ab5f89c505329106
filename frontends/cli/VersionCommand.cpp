// `version`: the window's MC Version button, once: which firmware the
// controller runs.
#include "Command.hpp"

namespace velkor::cli {

namespace {

class VersionCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions& options) override {
    command_ = &command;
    AddLinkOptions(command, options.surface, port_);
  }
  std::optional<std::string> Check(CommandOptions& options) override {
    return ResolvePort(command_->count("--port") > 0, port_, options.surface);
  }
  int Run(CommandOptions& options) override { return RunVersion(options); }

 private:
  CLI::App* command_ = nullptr;
  std::string port_;
};

}  // namespace

std::unique_ptr<Command> MakeVersionCommand() { return std::make_unique<VersionCommand>(); }

}  // namespace velkor::cli
