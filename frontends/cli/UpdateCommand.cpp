// `update FILE`: the window's Update button, once, for scripts and
// production lines; with --records the unit's row in the records file.
#include "Command.hpp"

namespace velkor::cli {

namespace {

// Lowercases `hex` in place; false unless it is 64 hexadecimal digits.
bool IsSha256(std::string& hex) {
  // The length is settled first, so the loop below only has to judge characters. A false return
  // can leave `hex` partly lowercased.
  if (hex.size() != 64) return false;
  for (char& c : hex) {
    // 'B' becomes 'b'; 'G' lies outside the range, stays as it is and fails the test below.
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

class UpdateCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions& options) override {
    command_ = &command;
    command.add_option("FILE", options.surface.fileName, "firmware image file (.VKR)")->required();
    AddLinkOptions(command, options.surface, port_);
    AddSignatureOptions(command, options);
    expect_ = command
                  .add_option("--expect-sha256", expectSha256_,
                              "refuse FILE, before any port is touched, unless its SHA-256 is HEX")
                  ->type_name("HEX");
    records_ = AddUpdateRecords(command);
  }

  std::optional<std::string> Check(CommandOptions& options) override {
    if (auto error = records_->Check()) return error;
    if (auto error = ResolvePort(command_->count("--port") > 0, port_, options.surface)) {
      return error;
    }
    if (expect_->count() > 0) {
      if (!IsSha256(expectSha256_)) return "--expect-sha256: expected 64 hexadecimal digits";
      options.expectSha256 = expectSha256_;
    }
    return std::nullopt;
  }

  int Run(CommandOptions& options) override {
    // A status from Open ends the command with that exit code before the update starts.
    if (const auto status = records_->Open(options)) return *status;
    return RunUpdate(options);
  }

 private:
  CLI::App* command_ = nullptr;
  std::string port_;
  CLI::Option* expect_ = nullptr;
  std::string expectSha256_;
  std::unique_ptr<UpdateRecords> records_;
};

}  // namespace

std::unique_ptr<Command> MakeUpdateCommand() { return std::make_unique<UpdateCommand>(); }

}  // namespace velkor::cli
