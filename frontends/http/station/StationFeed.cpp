/*
 * Passes a station's progress calls on to an inner view while keeping its own picture of the ports
 * and units, and serves that picture over HTTP as a page, JSON, an event stream and metrics text.
 * The view calls change tiles, units and counters under mutex_, then publish once it is released;
 * page handlers read the same state under that lock. A separate thread counts unsent records under
 * pendingMutex_. Where both locks are needed, mutex_ is taken first. Methods ending in Locked, as
 * well as TileOf and Take, expect the caller to hold mutex_ already.
 */
#include "StationFeed.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "JsonLines.hpp"
#include "Records.hpp"
#include "RecordsOutput.hpp"
#include "StationPage.hpp"
#include "velkor/Version.hpp"
#include "velkor/http/Metrics.hpp"

namespace velkor::http {

namespace {

using Json = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;
using production::PortStatus;
using production::StationPhase;
using production::UnitState;

// The table's rows, and how far back the counts and the plot reach.
constexpr std::size_t kTableRows = 50;
// Sets both how long units_ keeps its entries and where the plot begins. StatusLocked has 24
// one-hour bins written out, so a change here has to be made there too.
constexpr auto kPlotSpan = std::chrono::hours(24);
// /api/units gives at most this many rows a request, oldest first.
constexpr std::size_t kUnitsPerRequest = 5000;
// The records file is asked for its unsent rows this often: it reads them
// all, and a backlog may be long.
constexpr auto kPendingAge = std::chrono::seconds(5);
// Bucket bounds of the unit duration histogram, in seconds.
constexpr double kDurationBuckets[] = {1, 2, 5, 10, 20, 30, 60, 120, 300, 600};

// These names go out as unit_state in the JSON and as state labels in the metrics, so a changed
// name must also change in kStates. The switch has no default, which lets a compiler warn about a
// new state; a value outside the enum ends up as "stopped".
const char* UnitStateName(UnitState state) {
  switch (state) {
    case UnitState::Connecting:
      return "connecting";
    case UnitState::Programming:
      return "programming";
    case UnitState::Updated:
      return "updated";
    case UnitState::Interrupted:
      return "interrupted";
    case UnitState::Failed:
      return "failed";
    case UnitState::Waiting:
      return "waiting";
    case UnitState::Stopped:
      break;
  }
  return "stopped";
}

// Local midnight of today: the start of "today's units" on this PC.
SysClock::time_point LocalMidnight(SysClock::time_point now) {
  static std::mutex zone;  // localtime and mktime share the C library's state
  std::lock_guard lock(zone);
  const std::time_t t = SysClock::to_time_t(now);
  std::tm local = *std::localtime(&t);
  // Only the clock fields are cleared, so the date stays today's. With tm_isdst at -1, mktime
  // works out whether summer time held at midnight: on the day the clocks change, that can differ
  // from what holds now, and keeping the old flag would put midnight an hour off.
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  local.tm_isdst = -1;
  return SysClock::from_time_t(std::mktime(&local));
}

Json Nullable(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// A unit's row of the table from a result or a record: both carry these
// names.
Json Row(const Json& object, const std::string& port) {
  Json row = {{"started", object.value("started", "")},
              {"port", port},
              {"usb_serial", object.value("usb_serial", Json(nullptr))},
              {"version", object.value("version", Json(nullptr))},
              {"outcome", object.value("outcome", "")},
              {"message", object.value("message", Json(nullptr))},
              {"duration_s", object.value("duration_s", 0.0)}};
  return row;
}

}  // namespace

// file_ is read from setup_ because the parameter has been moved from by then. The order in the
// body matters: past units are loaded before the stream's snapshot can read them, and the thread
// starts last because it publishes through events_.
StationFeed::StationFeed(production::StationView& inner, StationSetup setup)
    : inner_(inner), setup_(std::move(setup)), file_(setup_.file) {
  for (const auto& port : setup_.ports) {
    Tile tile;
    // A tile exists for each configured port from the start, so the page can show a port before
    // its first phase call. The first TileJson gives it as waiting.
    tile.status.port = port;
    tile.status.phase = StationPhase::Updating;
    tile.status.state = UnitState::Waiting;
    tiles_.push_back(std::move(tile));
  }
  LoadUnits();
  // The snapshot puts a status event and a units event into one string under a single lock, so the
  // tiles and the table rows describe the same moment.
  events_ = std::make_unique<EventStream>(setup_.streamLimit, [this] {
    std::lock_guard lock(mutex_);
    return EventStream::Format("status", StatusLocked(false).dump()) +
           EventStream::Format("units", UnitsLocked().dump());
  });
  // Without a records file there is nothing to count, and without a server nothing to send to, so
  // the thread runs only when both are set.
  if (setup_.records && setup_.server) pendingThread_ = std::thread([this] { WatchPending(); });
}

StationFeed::~StationFeed() {
  {
    // The flag is set under the mutex so that the thread cannot check it, miss the notify and then
    // sleep out its full wait. The join comes before Close because the thread may still be
    // publishing to events_.
    std::lock_guard lock(pendingMutex_);
    stopping_ = true;
  }
  pendingWake_.notify_all();
  if (pendingThread_.joinable()) pendingThread_.join();
  events_->Close();
}

// Fills units_ from the records file with the span before start_. It takes no lock, as the
// constructor calls it before another thread exists. The metrics counters are left alone, since
// they count from the station's start.
void StationFeed::LoadUnits() {
  if (!setup_.records) return;
  try {
    production::RecordStore store(*setup_.records, production::RecordStore::Access::Read);
    production::RecordFilter filter;
    filter.since = production::NormalizeSince(production::IsoUtc(start_ - kPlotSpan)).value_or("");
    for (const auto& record : store.Query(filter)) {
      const auto started = production::ParseIsoUtc(record.started);
      // A unit without a readable start time has no place in the plot or in today's count, so it
      // is left out.
      if (!started) continue;
      const Json object = cli::RecordJson(record);
      units_.push_back({*started, record.outcome == "updated", Row(object, record.port)});
    }
  } catch (const production::RecordsError&) {
    // The page starts with no past units; the station itself says what is
    // wrong with its records file.
  }
}

// The handlers hold a pointer to this feed, so it has to outlive their use by the server.
// /api/status includes the table's rows in its one reply, while the stream sends them as a
// separate event.
void StationFeed::Serve(Server& server) {
  server.Page("/", [](const Request&) {
    return Reply{200, "text/html; charset=utf-8", kStationHtml};
  });
  server.Page("/station.js", [](const Request&) {
    return Reply{200, "text/javascript; charset=utf-8", kStationJs};
  });
  server.Page("/api/status", [this](const Request&) {
    std::lock_guard lock(mutex_);
    return Reply{200, "application/json",
                 StatusLocked(true).dump(-1, ' ', false, Json::error_handler_t::replace)};
  });
  server.Page("/api/units", [this](const Request& request) { return Units(request); });
  server.Page("/metrics", [this](const Request&) { return Reply{200, kMetricsType, Metrics()}; });
  server.Events("/api/events", *events_);
}

// ------------------------------------------------------------- the view

void StationFeed::OnPhase(const PortStatus& port) {
  inner_.OnPhase(port);
  PublishObject(cli::StationStateJson(port));
  {
    std::lock_guard lock(mutex_);
    Take(port);
  }
  PublishStatus();
}

void StationFeed::OnWorkerLine(const PortStatus& port, const std::string& line) {
  inner_.OnWorkerLine(port, line);
  const Json object = cli::TaggedWorkerLine(port, line);
  // A null object means the line holds nothing to pass on; the inner view has already had it.
  if (object.is_null()) return;
  PublishObject(object);
  const std::string type = object.value("type", "");
  // The device path is known as soon as a port opens, well before the result. Clearing shown makes
  // the next tick send the tile with its new path.
  if (type == "event" && object.value("event", "") == "port_tried" &&
      object.value("opened", false)) {
    std::lock_guard lock(mutex_);
    Tile& tile = TileOf(port.port);
    tile.devicePath = object.value("device_path", Json(nullptr));
    tile.shown.reset();
  } else if (type == "result") {
    AddUnit(port.port, object);
  }
}

void StationFeed::OnText(const PortStatus& port, const std::string& text) {
  inner_.OnText(port, text);
}

// Takes a result that did not come as a worker's line. It goes through the same AddUnit as one
// that did, so both count alike in the table, plot and metrics.
void StationFeed::OnMadeResult(const PortStatus& port, const production::Result& result) {
  inner_.OnMadeResult(port, result);
  const Json object = cli::TaggedResult(port, result);
  PublishObject(object);
  AddUnit(port.port, object);
}

void StationFeed::OnTick(const std::vector<PortStatus>& ports) {
  inner_.OnTick(ports);
  // Changed tiles are turned to text under the lock and published after it, because the stream's
  // snapshot callback takes mutex_ itself.
  std::vector<std::string> changed;
  {
    std::lock_guard lock(mutex_);
    for (const auto& port : ports) {
      Tile& tile = TileOf(port.port);
      tile.status = port;
      // The unit's time shows in whole seconds: a tick that only moves it
      // within a second is no change.
      const Shown key{port.phase,          port.state,     port.mcu,
                      port.mcuCount,       port.percent,   static_cast<long>(port.seconds),
                      port.result,         port.succeeded, port.failed,
                      port.lastNotRecorded};
      // An emptied shown never equals a key, so a reset elsewhere forces a send here. As for the
      // seconds, 12.2 and 12.9 both give 12 and send nothing, while 13.0 does.
      if (tile.shown == key) continue;
      tile.shown = key;
      changed.push_back(TileJson(tile).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  for (const auto& data : changed) events_->Publish("port", data);
}

void StationFeed::OnEnd(const production::StationSummary& summary) {
  inner_.OnEnd(summary);
  PublishObject(cli::StationResultJson(summary));
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    for (const auto& port : summary.ports) Take(port);
  }
  PublishStatus();
}

// ------------------------------------------------------------- the state

StationFeed::Tile& StationFeed::TileOf(const std::string& port) {
  for (auto& tile : tiles_) {
    if (tile.status.port == port) return tile;
  }
  Tile& tile = tiles_.emplace_back();
  tile.status.port = port;
  return tile;
}

// Replaces the tile's status but keeps its device path and USB serial, which a PortStatus does not
// supply here. Forgetting shown makes the next tick send the port again.
void StationFeed::Take(const PortStatus& port) {
  Tile& tile = TileOf(port.port);
  tile.status = port;
  tile.shown.reset();
}

// Books one finished unit: its table row, the metrics counters, and what the result tells about
// the device and the file. An unreadable start time becomes the present, so a unit that has just
// ended is still counted, unlike an old record in LoadUnits.
void StationFeed::AddUnit(const std::string& port, const Json& result) {
  {
    std::lock_guard lock(mutex_);
    const std::string outcome = result.value("outcome", "");
    const bool ok = outcome == "updated";
    const auto started =
        production::ParseIsoUtc(result.value("started", "")).value_or(SysClock::now());
    units_.push_back({started, ok, Row(result, port)});
    // The last day's units, and the table's rows even when older.
    const auto oldest = SysClock::now() - kPlotSpan;
    // Counts from the front and stops at the first unit that is young enough or when 50 remain.
    // With 60 units of which 15 are too old, 10 go and 50 stay; with 200 units of which 30 are too
    // old, all 30 go.
    std::size_t drop = 0;
    while (units_.size() - drop > kTableRows && units_[drop].started < oldest) ++drop;
    units_.erase(units_.begin(), units_.begin() + static_cast<std::ptrdiff_t>(drop));

    ++outcomes_[{port, outcome}];
    auto& h = durations_[port];
    // One slot more than there are bounds, for units longer than the last bound. After a port's
    // first unit this changes nothing.
    h.counts.resize(std::size(kDurationBuckets) + 1);
    const double seconds = result.value("duration_s", 0.0);
    // lower_bound finds the first bound not below the time, so a bound belongs to its own bucket:
    // 5.0 s goes to index 2 (bound 5), 5.1 s to index 3 (bound 10), and 700 s to index 10, the
    // extra slot.
    const auto bucket =
        std::lower_bound(std::begin(kDurationBuckets), std::end(kDurationBuckets), seconds) -
        std::begin(kDurationBuckets);
    ++h.counts[static_cast<std::size_t>(bucket)];
    h.sum += seconds;
    ++h.count;

    Tile& tile = TileOf(port);
    // A result may lack these values, for instance with null in their place. The tile then keeps
    // what it knew before.
    if (result.contains("device_path") && !result["device_path"].is_null()) {
      tile.devicePath = result["device_path"];
    }
    if (result.contains("usb_serial") && !result["usb_serial"].is_null()) {
      tile.usbSerial = result["usb_serial"];
    }
    tile.shown.reset();
    const Json& file = result.value("file", Json(nullptr));
    // Only a file object with a hash replaces the one held, so a result that lacks it leaves the
    // file from the setup or an earlier unit in the status.
    if (file.is_object() && file.value("sha256", Json(nullptr)).is_string()) file_ = file;
    if (result.value("family", Json(nullptr)).is_number()) family_ = result["family"];
  }
  PublishUnits();
}

// The replace handler puts a substitute character where a text is not valid UTF-8; by default dump
// would throw on it.
void StationFeed::PublishObject(const Json& object) {
  events_->Publish("", object.dump(-1, ' ', false, Json::error_handler_t::replace));
}

// Leaves the units out, as they have an event of their own and change only when a unit ends.
void StationFeed::PublishStatus() {
  std::string data;
  {
    std::lock_guard lock(mutex_);
    data = StatusLocked(false).dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  events_->Publish("status", data);
}

void StationFeed::PublishUnits() {
  std::string data;
  {
    std::lock_guard lock(mutex_);
    data = UnitsLocked().dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  events_->Publish("units", data);
}

Json StationFeed::TileJson(const Tile& tile) const {
  const PortStatus& p = tile.status;
  // A negative percent stands for no known progress and becomes null, as does an empty result
  // text, so a reader can tell these from 0 and from a real message.
  return {{"station_port", p.port},
          {"state", cli::PhaseName(p.phase)},
          {"unit_state", UnitStateName(p.state)},
          {"device_path", tile.devicePath},
          {"usb_serial", tile.usbSerial},
          {"mcu", p.mcu},
          {"mcu_count", p.mcuCount},
          {"percent", p.percent < 0 ? Json(nullptr) : Json(p.percent)},
          {"duration_s", p.seconds},
          {"message", p.result.empty() ? Json(nullptr) : Json(p.result)},
          {"not_recorded", p.lastNotRecorded},
          {"succeeded", p.succeeded},
          {"failed", p.failed}};
}

Json StationFeed::UnitsLocked() const {
  Json rows = Json::array();
  // Gives the newest rows first. With 120 units, first is 70 and the loop takes indexes 119 down
  // to 70. Counting with i - 1 lets the unsigned index stop at 0 without wrapping.
  const std::size_t first = units_.size() > kTableRows ? units_.size() - kTableRows : 0;
  for (std::size_t i = units_.size(); i > first; --i) rows.push_back(units_[i - 1].row);
  return {{"units", rows}};
}

Json StationFeed::StatusLocked(bool withUnits) const {
  const auto now = SysClock::now();
  const auto midnight = LocalMidnight(now);
  // The plot's hours are whole UTC hours, the last being the one now running, while today's counts
  // begin at local midnight. At 14:35 UTC, lastHour is 14:00 and firstHour is 15:00 the day
  // before.
  const auto lastHour = std::chrono::floor<std::chrono::hours>(now);
  const auto firstHour = lastHour - kPlotSpan + std::chrono::hours(1);
  struct Bin {
    int succeeded = 0;
    int failed = 0;
  };
  std::vector<Bin> bins(24);
  int todayOk = 0;
  int todayFailed = 0;
  for (const auto& unit : units_) {
    if (unit.started >= midnight) ++(unit.ok ? todayOk : todayFailed);
    if (unit.started < firstHour) continue;
    // With firstHour at 15:00, a unit started at 13:59 the next day is 22 h 59 min later and falls
    // in bin 22. The upper check drops a start time beyond the current hour, as after the clock
    // was set back.
    const auto bin = std::chrono::floor<std::chrono::hours>(unit.started - firstHour).count();
    if (bin >= 0 && bin < 24) ++(unit.ok ? bins[bin].succeeded : bins[bin].failed);
  }
  Json hours = Json::array();
  for (int i = 0; i < 24; ++i) {
    hours.push_back({{"start", production::IsoUtc(firstHour + std::chrono::hours(i))},
                     {"succeeded", bins[i].succeeded},
                     {"failed", bins[i].failed}});
  }
  Json ports = Json::array();
  for (const auto& tile : tiles_) ports.push_back(TileJson(tile));
  // The yield is a share from 0 to 1, so 19 good units of 20 give 0.95. With no units yet it is
  // null, which also avoids dividing by zero.
  const int today = todayOk + todayFailed;
  Json records = nullptr;
  if (setup_.records) {
    // Takes pendingMutex_ while the caller holds mutex_. Code that holds pendingMutex_ must
    // therefore never go on to take mutex_, or the two could deadlock.
    const auto pending = Pending();
    records = {{"path", setup_.records->string()},
               {"server", Nullable(setup_.server)},
               {"pending", pending ? Json(*pending) : Json(nullptr)}};
  }
  Json status = {{"type", "station_status"},
                 {"schema_version", cli::kJsonSchemaVersion},
                 {"station", setup_.station},
                 {"tool_version", kToolVersion},
                 {"started", production::IsoUtc(start_)},
                 {"ended", ended_},
                 {"file", file_},
                 {"family", family_},
                 {"records", records},
                 {"ports", ports},
                 {"today",
                  {{"since", production::IsoUtc(midnight)},
                   {"units", today},
                   {"succeeded", todayOk},
                   {"failed", todayFailed},
                   {"yield", today == 0 ? Json(nullptr) : Json(double(todayOk) / today)}}},
                 {"hours", hours}};
  if (withUnits) status["units"] = UnitsLocked()["units"];
  return status;
}

// An empty value means the count is unknown: no look has been finished yet, or the last one
// failed.
std::optional<std::size_t> StationFeed::Pending() const {
  std::lock_guard lock(pendingMutex_);
  return pending_;
}

// Asks the records file for its unsent rows now and then, on a thread of
// its own: the file may be busy, and no caller should wait for that.
void StationFeed::WatchPending() {
  std::unique_lock lock(pendingMutex_);
  while (!stopping_) {
    // The query runs unlocked, so neither a status reply nor the destructor's setting of stopping_
    // waits for the lock while the file is read.
    lock.unlock();
    std::optional<std::size_t> now;
    try {
      production::RecordStore store(*setup_.records, production::RecordStore::Access::Read);
      production::RecordFilter unsent;
      unsent.unsentOnly = true;
      now = store.Query(unsent).size();
    } catch (const production::RecordsError&) {
      // Busy or gone just now: the count is unknown until the next look.
    }
    lock.lock();
    // A first count of 0 is a change too, from unknown to known, and is published.
    const bool changed = now != pending_;
    pending_ = now;
    if (changed) {
      // PublishStatus leads to Pending, which locks pendingMutex_ again, so it must be released
      // here or this thread would block on itself.
      lock.unlock();
      PublishStatus();
      lock.lock();
    }
    // The predicate is checked before sleeping, so a stop that came while the lock was released
    // ends the wait at once.
    pendingWake_.wait_for(lock, kPendingAge, [this] { return stopping_; });
  }
}

// Reads the records file anew for each request rather than units_, so it can reach further back
// than the plot. It does not take mutex_, so a slow read holds up no view call.
Reply StationFeed::Units(const Request& request) const {
  if (!setup_.records) return {404, "text/plain; charset=utf-8", "this station keeps no records\n"};
  production::RecordFilter filter;
  filter.limit = kUnitsPerRequest;
  // A missing or empty since sets no start time; one that cannot be read gets a 400 instead of
  // being ignored.
  if (const auto since = request.Query("since"); since && !since->empty()) {
    const auto normal = production::NormalizeSince(*since);
    if (!normal) {
      return {400, "text/plain; charset=utf-8",
              "since: expected YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS] (UTC)\n"};
    }
    filter.since = *normal;
  }
  try {
    production::RecordStore store(*setup_.records, production::RecordStore::Access::Read);
    Json rows = Json::array();
    for (const auto& record : store.Query(filter)) rows.push_back(cli::RecordJson(record));
    Json out = {{"schema_version", cli::kJsonSchemaVersion}, {"units", rows}};
    return {200, "application/json", out.dump(-1, ' ', false, Json::error_handler_t::replace)};
  } catch (const production::RecordsError& e) {
    return {503, "text/plain; charset=utf-8", std::string("records: ") + e.what() + "\n"};
  }
}

// Builds the whole text under mutex_, so the counters and port states belong to one moment.
std::string StationFeed::Metrics() const {
  MetricsText m;
  std::lock_guard lock(mutex_);
  m.Family("velkor_station_units_total", "counter",
           "Units ended since the station started, by port and outcome.");
  for (const auto& [key, count] : outcomes_) {
    m.Sample("velkor_station_units_total", {{"station_port", key.first}, {"outcome", key.second}},
             double(count));
  }
  m.Family("velkor_station_unit_duration_seconds", "histogram",
           "How long each unit took, from the start of its update to its end.");
  for (const auto& [port, h] : durations_) {
    // AddUnit counts a unit in one bucket only, but the Prometheus format wants each bucket to
    // include those below it. Counts of 0, 0, 3, 4 come out as 3 for le="5" and 7 for le="10". The
    // +Inf bucket takes h.count, which includes units beyond the last bound.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < std::size(kDurationBuckets); ++i) {
      cumulative += h.counts[i];
      char le[16];
      std::snprintf(le, sizeof le, "%g", kDurationBuckets[i]);
      m.Sample("velkor_station_unit_duration_seconds_bucket", {{"station_port", port}, {"le", le}},
               double(cumulative));
    }
    m.Sample("velkor_station_unit_duration_seconds_bucket",
             {{"station_port", port}, {"le", "+Inf"}}, double(h.count));
    m.Sample("velkor_station_unit_duration_seconds_sum", {{"station_port", port}}, h.sum);
    m.Sample("velkor_station_unit_duration_seconds_count", {{"station_port", port}},
             double(h.count));
  }
  m.Family("velkor_station_port_state", "gauge",
           "1 for the state each port is in, 0 for the others.");
  // The state computed below must match one of these exactly; a name not listed would leave the
  // port with 0 for each state.
  static const char* const kStates[] = {"connecting",       "programming", "updated",
                                        "failed",           "interrupted", "remove_unit",
                                        "waiting_for_unit", "stopped"};
  for (const auto& tile : tiles_) {
    const PortStatus& p = tile.status;
    // While updating, the unit's state says more than the phase. A stopped port still shows how
    // its last unit ended if it was updated, failed or interrupted; otherwise the phase's name is
    // used.
    std::string now = p.phase == StationPhase::Updating ? UnitStateName(p.state)
                      : p.phase == StationPhase::Stopped &&
                              (p.state == UnitState::Updated || p.state == UnitState::Failed ||
                               p.state == UnitState::Interrupted)
                          ? UnitStateName(p.state)
                          : cli::PhaseName(p.phase);
    // UnitStateName's word for waiting differs from the label listed above, so it is mapped here.
    if (now == "waiting") now = "waiting_for_unit";
    for (const char* state : kStates) {
      m.Sample("velkor_station_port_state", {{"station_port", p.port}, {"state", state}},
               now == state ? 1 : 0);
    }
  }
  if (setup_.records && setup_.server) {
    m.Family("velkor_station_records_pending", "gauge",
             "Records in the station's file not yet on the line's records server.");
    // With the count unknown, the sample is left out, since a 0 would claim that nothing is
    // waiting to be sent.
    if (const auto pending = Pending()) {
      m.Sample("velkor_station_records_pending", {}, double(*pending));
    }
  }
  m.Family("velkor_station_start_time_seconds", "gauge",
           "When the station started, in seconds since the Unix epoch.");
  m.Sample("velkor_station_start_time_seconds", {},
           std::chrono::duration<double>(start_.time_since_epoch()).count());
  m.Family("velkor_build_info", "gauge", "The program's version; always 1.");
  m.Sample("velkor_build_info", {{"version", std::string(kToolVersion)}}, 1);
  return m.Text();
}

}  // namespace velkor::http
