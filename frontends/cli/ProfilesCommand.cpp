// `profiles [--code N]`: the controller codes this loader supports, with
// each one's family, MCU count and file, so that "controller code 20 has no
// profile" can be looked up; with --json one object per profile, then the
// result.
#include <cstdio>

#include "Command.hpp"
#include "ExitStatusHelp.hpp"
#include "FirmwareFacts.hpp"
#include "Printable.hpp"

namespace velkor::cli {

namespace {

using json = nlohmann::ordered_json;

// Negative values come out as their 32-bit two's complement, so -1 gives "0xFFFFFFFF"; that
// longest result, 10 characters and the terminator, fits the buffer.
std::string Hex(std::int32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%X", static_cast<unsigned>(value));
  return text;
}

// The row's family must be one that FindFamily knows, since its result is dereferenced without a
// check, here and again in the text table.
json ProfileJson(const proto::ProfileRow& row) {
  return {{"controller_codes", ControllerCodesOf(row.folded)},
          {"folded_code", row.folded},
          {"family", row.family},
          {"mcu_count", row.mcuCount},
          {"firmware_size", row.firmwareSize},
          {"id_offset", row.idOffset},
          {"program_start", row.programStart},
          {"program_end", row.programEnd},
          {"programs_at_9600", proto::FindFamily(row.family)->force9600}};
}

int RunProfiles(const CommandOptions& options) {
  const auto start = std::chrono::steady_clock::now();
  Result report;
  report.command = "profiles";
  std::vector<const proto::ProfileRow*> rows;
  if (options.code) {
    report.controllerCode = options.code;
    // The profiles are keyed by folded code, so the code is folded before the lookup; the report
    // keeps it as the user gave it.
    const proto::ProfileRow* row =
        proto::FindProfile(proto::Fold(proto::kControllerFolding, *options.code));
    if (row == nullptr) {
      report.outcome = Outcome::NotSupported;
      report.exitStatus = kNotSupported;
      report.message = "controller code " + std::to_string(*options.code) +
                       " has no profile: this loader cannot update it";
      // The reason goes to stderr, which keeps stdout free for JSON Lines; no profile list is
      // added to the result on this path.
      std::fprintf(stderr, "velkor-loader: %s\n", report.message->c_str());
      return Conclude(report, start, options.json);
    }
    rows.push_back(row);
    report.family = row->family;
    report.mcuCount = row->mcuCount;
  } else {
    for (const proto::ProfileRow& row : proto::kProfiles) rows.push_back(&row);
  }

  json list = json::array();
  if (!options.json) {
    // The widths 18, 6, 4, 9 and 12 must match those of the row format below, or the columns no
    // longer line up.
    std::printf("%-18s %-6s %-4s %-9s %-12s %s\n", "CODES", "FAMILY", "MCUS", "FILE",
                "CODE BYTE AT", "PROGRAMS AT");
  }
  for (const proto::ProfileRow* row : rows) {
    json object = ProfileJson(*row);
    if (options.json) {
      // An ordered object keeps insertion order, so type and schema_version lead the line and the
      // profile's fields follow.
      json line = {{"type", "profile"}, {"schema_version", kJsonSchemaVersion}};
      line.update(object);
      WriteJsonLine(stdout, line);
    } else {
      std::printf(
          "%-18s %-6d %-4d %-9s %-12s %s\n", CodeList(ControllerCodesOf(row->folded)).c_str(),
          row->family, row->mcuCount, (std::to_string(row->firmwareSize) + " B").c_str(),
          Hex(row->idOffset).c_str(),
          proto::FindFamily(row->family)->force9600 ? "9600 baud" : "the rate it answered at");
    }
    // Moved only now, after the JSON branch has copied its fields into the line.
    list.push_back(std::move(object));
  }
  std::fflush(stdout);
  report.outcome = ToolOutcome::Listed;
  report.exitStatus = kOk;
  report.extra["profiles"] = std::move(list);
  return Conclude(report, start, options.json);
}

class ProfilesCommand : public Command {
 public:
  void AddOptions(CLI::App& command, CommandOptions&) override {
    code_.Add(command, "only the profile of this controller code");
  }
  // Hands the parsed code to the shared options, where RunProfiles reads it, so this has to come
  // before Run. It refuses nothing itself: an unknown code is reported by RunProfiles.
  std::optional<std::string> Check(CommandOptions& options) override {
    code_.Into(options);
    return std::nullopt;
  }
  int Run(CommandOptions& options) override { return RunProfiles(options); }

 private:
  CodeOption code_;
};

}  // namespace

std::unique_ptr<Command> MakeProfilesCommand() { return std::make_unique<ProfilesCommand>(); }

}  // namespace velkor::cli
