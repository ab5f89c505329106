// `check FILE [--code N]`: what the update would make of a firmware file,
// without any port: which controllers it fits and what its transfer takes.
#include <cstdio>
#include <set>

#include "Command.hpp"
#include "ExitStatusHelp.hpp"
#include "FirmwareFacts.hpp"
#include "Printable.hpp"
#include "velkor/f_Update.hpp"

namespace velkor::cli {

namespace {

using json = nlohmann::ordered_json;

// Upper-case hexadecimal without padding: 255 gives "0xFF". The buffer has room for the prefix,
// the 16 digits of a 64-bit value and the final NUL.
std::string Hex(std::int64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

// One profile that the file satisfies, with the code byte found in the file and the transfer
// estimate. The row is pointed to, not copied, so it must outlive the Fit; RunCheck takes it from
// the profile table.
struct Fit {
  const proto::ProfileRow* row;
  int codeByte;
  TransferEstimate estimate;
};

json FitJson(const Fit& f) {
  const proto::ProfileRow& r = *f.row;
  json seconds = json::object();
  // The estimate's seconds run parallel to kProbeRates, so one index serves both, and the rate
  // becomes the JSON key.
  for (std::size_t i = 0; i < proto::kProbeRates.size(); ++i) {
    seconds[std::to_string(proto::kProbeRates[i])] = f.estimate.seconds[i];
  }
  return {{"folded_code", r.folded},
          {"controller_codes", ControllerCodesOf(r.folded)},
          {"family", r.family},
          {"mcu_count", r.mcuCount},
          {"firmware_size", r.firmwareSize},
          {"id_offset", r.idOffset},
          {"code_byte", f.codeByte},
          {"program_start", r.programStart},
          {"program_end", r.programEnd},
          {"transfer_end", f.estimate.transferEnd},
          {"block_size", proto::FindFamily(r.family)->blockSize},
          {"blocks_per_mcu", f.estimate.blocksPerMcu},
          {"estimated_seconds", seconds}};
}

void PrintFit(std::FILE* out, const Fit& f) {
  const proto::ProfileRow& r = *f.row;
  // The lookup result is dereferenced untested, here and in FitJson, so the family of each profile
  // row must have a row of its own in the family table.
  const proto::FamilyRow& fs = *proto::FindFamily(r.family);
  std::fprintf(out, "Fits controller codes %s: family %d, %d MCU%s\n",
               CodeList(ControllerCodesOf(r.folded)).c_str(), r.family, r.mcuCount,
               r.mcuCount == 1 ? "" : "s");
  std::fprintf(out, "  code byte at %s: %d (0x%02X)\n", Hex(r.idOffset).c_str(), f.codeByte,
               static_cast<unsigned>(f.codeByte));
  std::fprintf(out,
               "  programmed range %s to %s; %d bytes after the erased tail, %d blocks of %d bytes "
               "per MCU\n",
               Hex(r.programStart).c_str(), Hex(r.programEnd).c_str(),
               f.estimate.transferEnd - r.programStart, f.estimate.blocksPerMcu, fs.blockSize);
  std::fprintf(out, "  transfer time, an estimate from the wire time and the pauses:");
  for (std::size_t i = 0; i < proto::kProbeRates.size(); ++i) {
    std::fprintf(out, "%s %d baud %.1f s", i == 0 ? "" : ",", proto::kProbeRates[i],
                 f.estimate.seconds[i]);
  }
  std::fprintf(out, "\n  %s\n",
               fs.force9600 ? "this family programs at 9600 baud"
                            : "this family programs at the rate the controller answered at");
}

int RunCheck(const CommandOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& path = options.surface.fileName;
  const std::string shown = Printable(path);
  std::FILE* out = options.json ? stderr : stdout;
  Result report;
  report.command = "check";
  report.controllerCode = options.code;
  const auto refuse = [&](Outcome outcome, const std::string& detail) {
    const std::string_view text = Describe(outcome).text;
    std::fprintf(stderr, "%.*s\nvelkor-loader: %s\n", static_cast<int>(text.size()), text.data(),
                 detail.c_str());
    report.outcome = outcome;
    report.exitStatus = StatusFor(outcome);
    report.message = std::string(text);
    return Conclude(report, start, options.json);
  };

  SignaturePolicy policy;
  if (const auto error = LoadSignaturePolicy(options, policy)) {
    return Refuse("check", ToolOutcome::UsageError, kUsage, *error, options.json);
  }
  std::string reason;
  const auto facts = ReadFirmwareFacts(path, reason);
  if (!facts) return refuse(Outcome::FileOpenError, shown + ": " + reason);
  report.file = facts->Info();
  if (options.verbosity != Verbosity::Quiet) {
    std::fprintf(out, "File: %s\nSize: %lld bytes (%s)\n", shown.c_str(),
                 static_cast<long long>(facts->size), Hex(facts->size).c_str());
    if (!facts->Oversized()) std::fprintf(out, "SHA-256: %s\n", facts->sha256.c_str());
  }
  // Taken as the update takes it: from the bytes read, before the sizes.
  if (!facts->Oversized()) {
    const SignatureDecision signature = Decide(path, facts->head, policy);
    report.file->signature = signature.verdict.Info();
    report.file->unsignedAllowed = signature.unsignedAllowed;
    if (options.verbosity != Verbosity::Quiet) {
      std::fprintf(out, "Signature: %s\n", Printable(DescribeSignature(signature)).c_str());
    }
    if (!signature.admitted) return refuse(Outcome::NotSigned, Printable(signature.detail));
  }

  const proto::ProfileRow* wanted = nullptr;
  if (options.code) {
    const int folded = TfUpdate::NormalizeControllerCode(*options.code);
    wanted = proto::FindProfile(folded);
    if (wanted == nullptr) {
      return refuse(Outcome::NotSupported,
                    "controller code " + std::to_string(*options.code) +
                        " has no profile (velkor-loader profiles lists the codes it has)");
    }
  }

  std::set<std::int32_t> sizes;
  std::vector<Fit> fits;
  json codeBytes = json::array();
  std::set<std::int32_t> offsetsShown;
  for (const proto::ProfileRow& row : proto::kProfiles) {
    sizes.insert(row.firmwareSize);
    if (wanted != nullptr && &row != wanted) continue;
    if (row.firmwareSize != facts->size) continue;
    const int byte = facts->head[static_cast<std::size_t>(row.idOffset)];
    if (offsetsShown.insert(row.idOffset).second) {
      codeBytes.push_back({{"offset", row.idOffset}, {"value", byte}});
    }
    if (TfUpdate::NormalizeFileCode(byte) != row.folded) continue;
    fits.push_back({&row, byte, EstimateTransfer(row, facts->head)});
  }
  report.extra["code_bytes"] = codeBytes;

  if (offsetsShown.empty()) {
    std::string expected;
    if (wanted != nullptr) {
      expected = "controller code " + std::to_string(*options.code) + " needs " +
                 std::to_string(wanted->firmwareSize) + " bytes";
    } else {
      for (std::int32_t s : sizes)
        expected += (expected.empty()       ? ""
                     : s == *sizes.rbegin() ? " or "
                                            : ", ") +
                    std::to_string(s);
      expected = "a Velkor file has " + expected + " bytes";
    }
    return refuse(Outcome::NotValidFile,
                  shown + ": " + std::to_string(facts->size) + " bytes; " + expected);
  }
  if (fits.empty()) {
    std::string bytes;
    for (const auto& c : codeBytes) {
      bytes += (bytes.empty() ? "" : ", ") + std::to_string(c["value"].get<int>()) + " at " +
               Hex(c["offset"].get<int>());
    }
    return refuse(Outcome::WrongFile,
                  shown + ": code byte " + bytes +
                      (wanted != nullptr ? " is not one that controller code " +
                                               std::to_string(*options.code) + " takes"
                                         : " fits no controller code"));
  }

  if (options.verbosity != Verbosity::Quiet) {
    for (const auto& c : codeBytes) {
      std::fprintf(out, "Code byte at %s: %d\n", Hex(c["offset"].get<int>()).c_str(),
                   c["value"].get<int>());
    }
  }
  json fitsJson = json::array();
  for (const Fit& f : fits) {
    if (options.verbosity != Verbosity::Quiet) PrintFit(out, f);
    fitsJson.push_back(FitJson(f));
  }
  std::fflush(out);
  report.extra["fits"] = fitsJson;
  if (fits.size() == 1) {
    report.family = fits[0].row->family;
    report.mcuCount = fits[0].row->mcuCount;
  }
  report.outcome = ToolOutcome::FileOk;
  report.exitStatus = kOk;
  return Conclude(report, start, options.json);
}

class CheckCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions& options) override {
    command.add_option("FILE", options.surface.fileName, "firmware image file (.VKR)")->required();
    AddSignatureOptions(command, options);
    code_.Add(command, "check FILE for this controller code only");
  }
  std::optional<std::string> Check(CommandOptions& options) override {
    code_.Into(options);
    return std::nullopt;
  }
  int Run(CommandOptions& options) override { return RunCheck(options); }

 private:
  CodeOption code_;
};

}  // namespace

std::unique_ptr<Command> MakeCheckCommand() { return std::make_unique<CheckCommand>(); }

}  // namespace velkor::cli
