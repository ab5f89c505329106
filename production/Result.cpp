/*
 * Gives outcomes their stable names and finds them again by name, gathers what the core's events
 * tell of the controller into a Result, and converts times to and from UTC text. Names come from
 * two tables, the core's and kToolOutcomes, and both directions read the same ones. Absorb depends
 * on the order of events: the programming rate needs the family and the line rate that earlier
 * events left in the Result.
 */
#include "Result.hpp"

#include <array>
#include <cstdio>
#include <type_traits>

#include "velkor/Protocol.hpp"

namespace velkor::production {

namespace {

struct ToolOutcomeName {
  ToolOutcome outcome;
  std::string_view name;
};

// A new ToolOutcome needs a row here and a larger array size; without the row OutcomeName falls
// through to "error" and OutcomeNamed cannot find it.
constexpr std::array<ToolOutcomeName, 6> kToolOutcomes{{
    {ToolOutcome::UsageError, "usage_error"},
    {ToolOutcome::DigestMismatch, "digest_mismatch"},
    {ToolOutcome::NotRecorded, "not_recorded"},
    {ToolOutcome::FileOk, "file_ok"},
    {ToolOutcome::Listed, "listed"},
    {ToolOutcome::UnitsFailed, "units_failed"},
}};

}  // namespace

std::string_view OutcomeName(const ResultOutcome& outcome) {
  if (const auto* core = std::get_if<Outcome>(&outcome)) return Describe(*core).name;
  for (const auto& o : kToolOutcomes) {
    if (o.outcome == std::get<ToolOutcome>(outcome)) return o.name;
  }
  return "error";
}

std::optional<ResultOutcome> OutcomeNamed(std::string_view name) {
  // The core's table is searched first, so its outcome would win if both tables held the same
  // name.
  for (const auto& o : Outcomes()) {
    if (o.name == name) return o.outcome;
  }
  for (const auto& o : kToolOutcomes) {
    if (o.name == name) return o.outcome;
  }
  return std::nullopt;
}

void Result::Absorb(const Event& event) {
  std::visit(
      [this](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, events::PortTried>) {
          port = e.name;
          // An empty path is stored as absent, which also clears the path of a port tried before.
          devicePath = e.devicePath.empty() ? std::nullopt : std::optional(e.devicePath);
        } else if constexpr (std::is_same_v<E, events::Identified>) {
          port = e.portName;
          lineRate = e.rate;
          // An event without a code leaves the one already known.
          if (e.controllerCode) controllerCode = *e.controllerCode;
          // The version the application gave when it identified itself; MC
          // Version replaces it with the answer to its own request.
          if (!e.versionText.empty()) version = e.versionText;
        } else if constexpr (std::is_same_v<E, events::ProfileChosen>) {
          controllerCode = e.controllerCode;
          family = e.family;
          mcuCount = e.mcuCount;
        } else if constexpr (std::is_same_v<E, events::McuStarted>) {
          // The family comes with ProfileChosen and the rate with Identified; while either is
          // missing, programRate stays as it was.
          if (family && lineRate) programRate = ProgramRate(*family, *lineRate);
        }
      },
      event.data);
}

std::int32_t ProgramRate(int family, std::int32_t identifyRate) {
  const proto::FamilyRow* row = proto::FindFamily(static_cast<std::uint8_t>(family));
  // A family without a row is taken to stay at the rate it identified at.
  return row != nullptr && row->force9600 ? proto::kSlowRate : identifyRate;
}

std::string IsoUtc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day is never negative: 1 ms
  // before the epoch gives 1969-12-31 and 23:59:59.999.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time{ms - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", int(date.year()),
                unsigned(date.month()), unsigned(date.day()), int(time.hours().count()),
                int(time.minutes().count()), int(time.seconds().count()),
                int(time.subseconds().count()));
  return text;
}

std::optional<std::chrono::system_clock::time_point> ParseIsoUtc(std::string_view text) {
  using namespace std::chrono;
  int y = 0, ms = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char z = 0;
  const std::string copy(text);
  // sscanf alone would take shorter fields: "2026-12-21T03:04:05.12Z" fills all eight, but has 23
  // characters and is refused.
  if (std::sscanf(copy.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3d%c", &y, &mo, &d, &h, &mi, &s, &ms,
                  &z) != 8 ||
      z != 'Z' || copy.size() != 24) {
    return std::nullopt;
  }
  const year_month_day date{year(y), month(mo), day(d)};
  // sscanf checks digits, not the calendar: 2026-02-30 gets this far and fails ok(), and a leap
  // second's 60 is refused too.
  if (!date.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return sys_days(date) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

}  // namespace velkor::production
