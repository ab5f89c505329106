/*
 * Builds the report and the unit search from fixed SQL statements whose values travel as
 * parameters. ReadReport takes its time limits from a ReportWindow and runs one statement each for
 * tiles, hours, days, failures and files. SearchUnits runs the page query and, on request, a count
 * over the same conditions. Results arrive as text by column position, so a change to a SELECT
 * list must be matched where its rows are read.
 */
#include "velkor/line/LineReport.hpp"

#include <cctype>
#include <charconv>
#include <ctime>
#include <regex>

namespace velkor::line {

namespace {

using std::chrono::system_clock;

// An SQL literal with its own single quotes, ready to be joined into a statement; MS gives the
// milliseconds.
constexpr const char* kTimeText = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'";

// The rows of the last 30 days per station, today's apart, and the last
// unit of each: one index probe per station.
const std::string kTiles =
    "WITH s AS (SELECT host,"
    " coalesce(sum(units) FILTER (WHERE hour >= $2::timestamptz), 0),"
    " coalesce(sum(units) FILTER (WHERE hour >= $2::timestamptz AND outcome = 'updated'), 0)"
    " FROM line_units_per_hour WHERE hour >= $1::timestamptz GROUP BY host)"
    " SELECT s.*, to_char(l.started AT TIME ZONE 'UTC', " +
    std::string(kTimeText) +
    "), l.outcome, l.started < $3::timestamptz FROM s"
    " LEFT JOIN LATERAL (SELECT started, outcome FROM line_units u WHERE u.host = s.host"
    " ORDER BY started DESC LIMIT 1) l ON true ORDER BY s.host";

// Bin n of the boundaries $1 holds units from boundary n-1 to n.
constexpr const char* kBins =
    "SELECT width_bucket(hour, $1::timestamptz[]), outcome, sum(units) FROM line_units_per_hour"
    " WHERE hour >= $2::timestamptz AND hour < $3::timestamptz GROUP BY 1, 2 ORDER BY 1, 2";

constexpr const char* kFailures =
    "SELECT reason, sum(units) FROM line_failures_by_reason WHERE hour >= $1::timestamptz"
    " GROUP BY reason ORDER BY 2 DESC, 1";

// Grouped by digest, path and key together: one file used under two paths gives two rows.
const std::string kFiles =
    "SELECT file_sha256, file_path, file_signature_key_id, sum(units), sum(updated),"
    " to_char(max(hour) AT TIME ZONE "
    "'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') FROM line_units_per_file"
    " WHERE hour >= $1::timestamptz GROUP BY 1, 2, 3 ORDER BY 4 DESC, 1, 2, 3";

// Shared by the search and its count, so both see the same $1 to $7. A NULL parameter switches its
// condition off; the casts give the server a type for it. $4 matches either the port's name or its
// device path.
constexpr const char* kSearchWhere =
    " FROM line_units"
    " WHERE ($1::timestamptz IS NULL OR started >= $1::timestamptz)"
    " AND ($2::timestamptz IS NULL OR started < $2::timestamptz)"
    " AND ($3::text IS NULL OR host = $3) AND ($4::text IS NULL OR port = $4 OR device_path = "
    "$4)"
    " AND ($5::text IS NULL OR outcome = $5) AND ($6::text IS NULL OR file_sha256 = $6)"
    " AND ($7::text IS NULL OR usb_serial = $7)";

// Pages by position instead of by offset: $8 and $9 are the start and id of the last unit seen,
// and the row comparison continues below that pair in the same descending order. The id decides
// between units with the same start.
const std::string kSearch =
    "SELECT id::text, host, to_char(started AT TIME ZONE 'UTC', " + std::string(kTimeText) +
    "), port, device_path, usb_serial, controller_code, family, mcu_count, version,"
    " file_path, file_sha256, outcome, duration_s, file_signature_key_id,"
    " file_signature_trusted, file_signature_trusted_comment, file_unsigned_allowed" +
    kSearchWhere +
    " AND ($8::timestamptz IS NULL OR (started, id) < ($8::timestamptz, $9::uuid))"
    " ORDER BY started DESC, id DESC LIMIT $10::bigint";

const std::string kCount = std::string("SELECT count(*)") + kSearchWhere;

// NULL counts as 0, and so does text that does not begin with a number.
std::int64_t Count(const std::optional<std::string>& text) {
  std::int64_t value = 0;
  if (text) std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// Unlike Count, keeps NULL apart from 0.
std::optional<int> Int(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  int value = 0;
  std::from_chars(text->data(), text->data() + text->size(), value);
  return value;
}

// "{t0,t1,...}" for a timestamptz[] parameter.
std::string ArrayText(const std::vector<TimePoint>& times) {
  std::string text = "{";
  // The text is longer than "{" from the second time on, which is when a comma is due.
  for (const TimePoint t : times) text += (text.size() > 1 ? "," : "") + UtcText(t);
  return text + "}";
}

// Needs at least one boundary; n boundaries make n - 1 bins. Each bin gets its start first, so one
// without units still appears, with no outcomes.
std::vector<UnitsBin> ReadBins(LineStore& store, const std::vector<TimePoint>& bounds) {
  std::vector<UnitsBin> bins(bounds.size() - 1);
  for (std::size_t i = 0; i < bins.size(); ++i) bins[i].start = UtcText(bounds[i]);
  for (const auto& row :
       store.Select(kBins, {ArrayText(bounds), UtcText(bounds.front()), UtcText(bounds.back())})) {
    // width_bucket numbers the first bin 1. With 25 boundaries, buckets 1 to 24 become indexes 0
    // to 23; 0 and 25 lie outside the boundaries and are skipped.
    const std::int64_t bin = Count(row[0]) - 1;
    if (bin < 0 || bin >= static_cast<std::int64_t>(bins.size())) continue;
    bins[static_cast<std::size_t>(bin)].outcomes.push_back({row[1].value_or(""), Count(row[2])});
  }
  return bins;
}

// Local midnight `back` days before the one of `now`.
TimePoint LocalMidnight(std::time_t now, int back) {
  std::tm local = *std::localtime(&now);
  // May leave the month: mktime normalises it, so 3 March less 5 days is day -2, which becomes 26
  // February in a common year. A `back` of -1 gives the next midnight.
  local.tm_mday -= back;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // Lets mktime find out whether summer time holds on that day, as it may differ from now.
  // Subtracting multiples of 24 hours would miss midnight across a clock change.
  local.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&local));
}

std::optional<std::string> Lowered(std::optional<std::string> text) {
  if (text) {
    // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : *text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

}  // namespace

std::string UtcText(TimePoint time) {
  // floor drops the fraction and also rounds times before 1970 down, so the clock part below is
  // never negative.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date(day);
  const std::chrono::hh_mm_ss clock(seconds - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

ReportWindow ReportWindow::Local(TimePoint now) {
  ReportWindow window;
  window.now = now;
  const std::time_t t = system_clock::to_time_t(now);
  window.todayStart = LocalMidnight(t, 0);
  const auto hour = std::chrono::floor<std::chrono::hours>(now);
  // Runs to -1 to add the end of the current hour. At 10:20 UTC the boundaries go from 11:00
  // yesterday to 11:00 today, and the last bin starts at 10:00.
  for (int i = 23; i >= -1; --i) window.hours.push_back(hour - std::chrono::hours(i));
  // Likewise ends at tomorrow's midnight, so that today is a whole bin.
  for (int i = 29; i >= -1; --i) window.days.push_back(LocalMidnight(t, i));
  return window;
}

LineReport ReadReport(LineStore& store, const ReportWindow& window,
                      std::chrono::seconds quietAfter) {
  LineReport report;
  report.now = UtcText(window.now);
  // The first day's midnight also limits the tiles, failures and files, so they cover the same 30
  // days as the daily bins.
  const std::string since = UtcText(window.days.front());
  for (const auto& row : store.Select(
           kTiles.c_str(), {since, UtcText(window.todayStart), UtcText(window.now - quietAfter)})) {
    StationTile tile;
    tile.station = row[0].value_or("");
    tile.unitsToday = Count(row[1]);
    tile.updatedToday = Count(row[2]);
    tile.lastTime = row[3];
    tile.lastOutcome = row[4];
    // PostgreSQL sends booleans as "t" and "f". The comparison is NULL when the join found no last
    // unit, and such a station counts as quiet too.
    tile.quiet = row[5] != "f";
    report.stations.push_back(std::move(tile));
  }
  report.hours = ReadBins(store, window.hours);
  report.days = ReadBins(store, window.days);
  for (const auto& row : store.Select(kFailures, {since})) {
    report.failures.push_back({row[0].value_or(""), Count(row[1])});
  }
  for (const auto& row : store.Select(kFiles.c_str(), {since})) {
    report.files.push_back(
        {row[0], row[1], row[2], Count(row[3]), Count(row[4]), row[5].value_or("")});
  }
  return report;
}

// Returns the first fault in the order from, to, file, outcome, after. regex_match must cover the
// whole text, so trailing characters are refused. The patterns test the form, not the calendar.
// Station, port and USB serial are free text and have no check here.
std::optional<std::string> CheckSearch(const UnitSearch& search) {
  static const std::regex time(
      R"(\d{4}-\d{2}-\d{2}([T ]\d{2}:\d{2}(:\d{2}(\.\d{1,6})?)?(Z|[+-]\d{2}(:?\d{2})?)?)?)");
  static const std::regex digest("[0-9a-fA-F]{64}");
  static const std::regex outcome("[a-z_]{1,64}");
  static const std::regex uuid("[0-9a-fA-F-]{36}");
  if (search.from && !std::regex_match(*search.from, time)) {
    return "from: not a time such as 2026-12-21 or 2026-12-21T08:30Z";
  }
  if (search.to && !std::regex_match(*search.to, time)) {
    return "to: not a time such as 2026-12-21 or 2026-12-21T08:30Z";
  }
  if (search.fileSha256 && !std::regex_match(*search.fileSha256, digest)) {
    return "file: not a SHA-256 of 64 hexadecimal digits";
  }
  if (search.outcome && !std::regex_match(*search.outcome, outcome)) {
    return "outcome: not an outcome's name such as updated";
  }
  if (search.after && (!std::regex_match(search.after->first, time) ||
                       !std::regex_match(search.after->second, uuid))) {
    return "after: not a unit's start and id";
  }
  return std::nullopt;
}

UnitsFound SearchUnits(LineStore& store, const UnitSearch& search, bool count) {
  // In the order of $1 to $7. The digest is lowered because CheckSearch accepts capitals while the
  // SQL comparison is case-sensitive.
  const std::vector<std::optional<std::string>> where{search.from,     search.to,
                                                      search.station,  search.port,
                                                      search.outcome,  Lowered(search.fileSha256),
                                                      search.usbSerial};
  // The page query adds $8 to $10 to a copy; the count takes `where` as it is, as its statement
  // has no further parameters.
  auto params = where;
  params.push_back(search.after ? std::optional(search.after->first) : std::nullopt);
  params.push_back(search.after ? std::optional(search.after->second) : std::nullopt);
  params.push_back(std::to_string(search.limit));
  UnitsFound found;
  for (const auto& row : store.Select(kSearch.c_str(), params)) {
    LineRow unit;
    unit.id = row[0].value_or("");
    unit.host = row[1].value_or("");
    unit.started = row[2].value_or("");
    unit.port = row[3].value_or("");
    unit.devicePath = row[4];
    unit.usbSerial = row[5];
    unit.controllerCode = Int(row[6]);
    unit.family = Int(row[7]);
    unit.mcuCount = Int(row[8]);
    unit.version = row[9];
    unit.filePath = row[10];
    unit.fileSha256 = row[11];
    unit.outcome = row[12].value_or("");
    const std::string duration = row[13].value_or("0");
    std::from_chars(duration.data(), duration.data() + duration.size(), unit.durationS);
    unit.fileSignatureKeyId = row[14];
    // Stays unset on NULL, which keeps a file without a signature apart from one that is not
    // trusted.
    if (row[15]) unit.fileSignatureTrusted = *row[15] == "t";
    unit.fileSignatureTrustedComment = row[16];
    unit.fileUnsignedAllowed = row[17] == "t";
    found.rows.push_back(std::move(unit));
  }
  // count(*) without grouping gives exactly one row, also when nothing matches.
  if (count) found.total = Count(store.Select(kCount.c_str(), where).at(0).at(0));
  return found;
}

}  // namespace velkor::line
