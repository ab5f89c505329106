// What the commands of velkor-loader share: their options, the window's two
// buttons run once over a CliSurface for update and version, and the end of
// every command: an exit status and, with --json, one result object.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CliSurface.hpp"
#include "JsonLines.hpp"
#include "TrustedKeys.hpp"

namespace velkor::cli {

enum class Verbosity { Quiet, Normal, Verbose };

struct CommandOptions {
  SurfaceOptions surface;
  Verbosity verbosity = Verbosity::Normal;
  bool json = false;
  std::FILE* trace = nullptr;  // the --trace file, opened already
  std::string tracePath;
  std::optional<std::string> expectSha256;  // lowercase hex
  std::optional<int> code;                  // check --code
  bool probe = false;                       // ports --probe
  // update, station and check: what a firmware file's signature must be.
  std::vector<std::string> trustedKeys;  // --trusted-key, each once
  bool requireSignature = false;
  bool allowUnsigned = false;
  // update --records: writes the unit's started row once the transfer is
  // planned, before the first program byte (throws NotRecorded to stop the
  // update there), and its record once the result is known, before the
  // result object (it may add to the result).
  std::function<void(const Result&)> starting;
  std::function<void(Result&)> concluded;
};

// The unit's record cannot be written: the update ends before the
// controller is told to program.
class NotRecorded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The window's two buttons, once each, over a CliSurface.
int RunUpdate(const CommandOptions& options);
int RunVersion(const CommandOptions& options);

// --port PORT, or $VELKOR_PORT: the port the command names, resolved into
// `options.surface.port`; a usage error's line when it names none.
std::optional<std::string> ResolvePort(bool given, const std::string& port,
                                       SurfaceOptions& options);
// The options update and version share.
void AddLinkOptions(CLI::App& command, SurfaceOptions& options, std::string& port);
// --trusted-key, --require-signature and --allow-unsigned.
void AddSignatureOptions(CLI::App& command, CommandOptions& options);
// The trusted keys and what the command line asks of a signature; the
// line of the error when a key or a keys folder cannot be used.
std::optional<std::string> LoadSignaturePolicy(const CommandOptions& options,
                                               SignaturePolicy& policy);
// The line on stderr for a file that only --allow-unsigned lets through.
void TellUnsignedAllowed(const std::string& path);
// "key D8CD2DACB3C99B7D, trusted: "comment"" and the like, for `check` and -v.
std::string DescribeSignature(const SignatureDecision& decision);

// A command line that cannot run: `line` on stderr after "velkor-loader: "
// and, in JSON mode, the result object. Returns the exit status.
int Refuse(std::string_view command, ResultOutcome outcome, int status, const std::string& line,
           bool json);

// Prints the result object in JSON mode; returns the report's exit status.
int Conclude(Result& report, std::chrono::steady_clock::time_point start, bool json,
             const std::function<void(Result&)>& then = {});

}  // namespace velkor::cli
