// The line at a glance, read from the server's views: a tile per station,
// units per hour and per day by outcome, failures by reason, the firmware
// files in use, and a search of the units. Plain data for whichever front
// end shows it; every query reads the views only, so a role that may only
// read them is enough.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velkor/line/LineRow.hpp"
#include "velkor/line/LineStore.hpp"

namespace velkor::line {

using TimePoint = std::chrono::system_clock::time_point;

// "2026-12-21T03:04:05Z".
std::string UtcText(TimePoint time);

// The bins of the plots: boundaries oldest first, each bin from one
// boundary to the next.
struct ReportWindow {
  TimePoint now;
  TimePoint todayStart;          // local midnight
  std::vector<TimePoint> hours;  // 25: the last 24 whole hours, the current one last
  std::vector<TimePoint> days;   // 31: the last 30 local days, today last

  // In the process's local time zone.
  static ReportWindow Local(TimePoint now);
};

struct OutcomeUnits {
  std::string outcome;
  std::int64_t units = 0;
  bool operator==(const OutcomeUnits&) const = default;
};

struct UnitsBin {
  std::string start;  // UtcText of its first boundary
  std::vector<OutcomeUnits> outcomes;
};

struct StationTile {
  std::string station;
  std::int64_t unitsToday = 0;
  std::int64_t updatedToday = 0;
  std::optional<std::string> lastTime;  // of the last unit's start, "...T03:04:05.123Z"
  std::optional<std::string> lastOutcome;
  bool quiet = false;  // no unit for longer than the report's quiet time
};

struct FileUse {
  std::optional<std::string> sha256;
  std::optional<std::string> name;        // the path the stations named
  std::optional<std::string> signingKey;  // the key id of its signature
  std::int64_t units = 0;
  std::int64_t updated = 0;
  std::string lastHour;  // UtcText of the last hour it was used in
};

struct LineReport {
  std::string now;                     // UtcText of the window's now
  std::vector<StationTile> stations;   // units in the last 30 days, by name
  std::vector<UnitsBin> hours;         // 24
  std::vector<UnitsBin> days;          // 30
  std::vector<OutcomeUnits> failures;  // last 30 days, most first
  std::vector<FileUse> files;          // last 30 days, most units first
};

// Throws LineError.
LineReport ReadReport(LineStore& store, const ReportWindow& window,
                      std::chrono::seconds quietAfter);

// Each field narrows the search when given.
struct UnitSearch {
  std::optional<std::string> from{};  // UTC, or with an offset: "2026-12-21", "2026-12-21T08:30Z"
  std::optional<std::string> to{};    // before this
  std::optional<std::string> station{};
  std::optional<std::string> port{};  // the port's name or its device path
  std::optional<std::string> outcome{};
  std::optional<std::string> fileSha256{};
  std::optional<std::string> usbSerial{};
  // Only units after this one in the order of the search (its start and
  // id): the next page.
  std::optional<std::pair<std::string, std::string>> after{};
  std::size_t limit = 200;
};

// What is wrong with a search's value ("from: not a time such as ..."),
// or nothing.
std::optional<std::string> CheckSearch(const UnitSearch& search);

struct UnitsFound {
  std::vector<LineRow> rows;  // newest first
  std::int64_t total = 0;     // matching, without `after` and `limit`
};

// CheckSearch first; throws LineError. `count` false leaves total 0.
UnitsFound SearchUnits(LineStore& store, const UnitSearch& search, bool count = true);

}  // namespace velkor::line
