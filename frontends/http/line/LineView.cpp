/*
 * Serves the line's page and data over HTTP from two sources. The watcher's state goes out as
 * JSON, pushed through events_ on each change and read afresh by Status for a plain request or a
 * newly joined stream; StatusOf builds both, so the two have one shape. Unit searches bypass the
 * watcher and open a store of their own per request, counted in searching_ under mutex_. Search
 * checks its parameters first, then takes a slot, then queries, so a request refused for its
 * parameters opens no store.
 */
#include "LineView.hpp"

#include <charconv>

#include "LinePage.hpp"
#include "RecordsOutput.hpp"
#include "velkor/line/LocalRecords.hpp"

namespace velkor::http {

namespace {

using json = nlohmann::ordered_json;

constexpr std::size_t kPageLimit = 500;
// Rows fetched per query of a download, which runs as many queries as it needs.
constexpr std::size_t kCsvPage = 5000;

json Nullable(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

json Bins(const std::vector<line::UnitsBin>& bins) {
  json out = json::array();
  for (const auto& bin : bins) {
    // Starts as an object so that a bin with no outcomes gives {} and not null.
    json outcomes = json::object();
    for (const auto& o : bin.outcomes) outcomes[o.outcome] = o.units;
    out.push_back({{"start", bin.start}, {"outcomes", outcomes}});
  }
  return out;
}

json ReportJson(const line::LineReport& report) {
  json stations = json::array();
  for (const auto& t : report.stations) {
    // The cast keeps the yield a fraction: 9 updated of 12 units gives 0.75. A station with no
    // units today gets null, as 0 of 0 has no yield.
    stations.push_back(
        {{"station", t.station},
         {"units_today", t.unitsToday},
         {"updated_today", t.updatedToday},
         {"yield", t.unitsToday > 0 ? json(static_cast<double>(t.updatedToday) / t.unitsToday)
                                    : json(nullptr)},
         {"last_started", Nullable(t.lastTime)},
         {"last_outcome", Nullable(t.lastOutcome)},
         {"quiet", t.quiet}});
  }
  json failures = json::array();
  for (const auto& f : report.failures)
    failures.push_back({{"reason", f.outcome}, {"units", f.units}});
  json files = json::array();
  for (const auto& f : report.files) {
    files.push_back({{"sha256", Nullable(f.sha256)},
                     {"name", Nullable(f.name)},
                     {"signing_key", Nullable(f.signingKey)},
                     {"units", f.units},
                     {"updated", f.updated},
                     {"last_hour", f.lastHour}});
  }
  return {{"now", report.now},         {"stations", stations}, {"hours", Bins(report.hours)},
          {"days", Bins(report.days)}, {"failures", failures}, {"files", files}};
}

json StatusOf(const line::WatchState& state, std::chrono::seconds quietAfter) {
  return {{"server", state.server},
          {"connected", state.connected},
          {"error", state.error},
          {"quiet_after_s", quietAfter.count()},
          {"report", state.report ? ReportJson(*state.report) : json(nullptr)}};
}

Reply JsonReply(int status, const json& body) {
  return Reply{status, "application/json", body.dump()};
}

Reply Refused(int status, const std::string& error) {
  return JsonReply(status, {{"error", error}});
}

// Folds an empty parameter into a missing one, so ?station= sets no station filter.
std::optional<std::string> Given(const Request& request, const std::string& name) {
  auto value = request.Query(name);
  if (value && value->empty()) value.reset();
  return value;
}

}  // namespace

// The greeting reads watcher_, which is set last, so no client may join before construction ends;
// joining needs Serve. Changed works from the state it is handed and not from watcher_, since the
// watcher may call it before that pointer is assigned.
LineView::LineView(LineViewOptions options)
    : options_(std::move(options)),
      events_(std::make_unique<EventStream>(
          options_.streamLimit, [this] { return EventStream::Format("report", Status().dump()); })),
      watcher_(std::make_unique<line::LineWatcher>(
          options_.server, options_.watch,
          [this](const line::WatchState& state, bool errorChanged) {
            Changed(state, errorChanged);
          })) {}

LineView::~LineView() {
  // Stopped first, so that the watcher's thread publishes nothing while the members it uses go
  // away.
  watcher_->Stop();
  events_->Close();
}

json LineView::Status() const { return StatusOf(watcher_->State(), options_.watch.quietAfter); }

void LineView::Changed(const line::WatchState& state, bool errorChanged) {
  if (errorChanged && options_.log) {
    options_.log(state.connected ? "records server " + state.server + ": read"
                                 : state.error + " (trying again)");
  }
  events_->Publish("report", StatusOf(state, options_.watch.quietAfter).dump());
}

void LineView::Serve(Server& server) {
  server.Page("/", [](const Request&) {
    return Reply{200, "text/html; charset=utf-8", kLineHtml};
  });
  server.Page("/line.css", [](const Request&) {
    return Reply{200, "text/css; charset=utf-8", kLineCss};
  });
  server.Page("/line.js", [](const Request&) {
    return Reply{200, "text/javascript; charset=utf-8", kLineJs};
  });
  server.Page("/api/line", [this](const Request&) { return JsonReply(200, Status()); });
  server.Events("/api/line/events", *events_);
  server.Page("/api/line/units", [this](const Request& r) { return Search(r, false); });
  server.Page("/api/line/units.csv", [this](const Request& r) { return Search(r, true); });
}

Reply LineView::Search(const Request& request, bool csv) {
  line::UnitSearch search;
  search.from = Given(request, "from");
  search.to = Given(request, "to");
  search.station = Given(request, "station");
  search.port = Given(request, "port");
  search.outcome = Given(request, "outcome");
  search.fileSha256 = Given(request, "file");
  search.usbSerial = Given(request, "usb_serial");
  const auto afterTime = Given(request, "after_time");
  const auto afterId = Given(request, "after_id");
  // The two form one cursor, the start time and id of the last unit seen; the id tells apart units
  // with one start time.
  if (afterTime.has_value() != afterId.has_value()) {
    return Refused(400, "after_time and after_id: give both or neither");
  }
  if (afterTime) search.after = std::pair(*afterTime, *afterId);
  search.limit = csv ? kCsvPage : 200;
  if (const auto limit = Given(request, "limit"); limit && !csv) {
    std::size_t n = 0;
    const auto end = limit->data() + limit->size();
    // The parse must reach the end, so "20x" is refused. A number too large for n leaves it at 0,
    // which the next test refuses.
    if (std::from_chars(limit->data(), end, n).ptr != end || n == 0 || n > kPageLimit) {
      return Refused(400, "limit: a number of units from 1 to " + std::to_string(kPageLimit));
    }
    search.limit = n;
  }
  if (const auto error = line::CheckSearch(search)) return Refused(400, *error);

  {
    // Held for the count and not for the query, so searches run side by side up to searchesAtOnce.
    const std::lock_guard lock(mutex_);
    if (searching_ >= options_.searchesAtOnce) {
      return Refused(503, "busy: " + std::to_string(searching_) + " searches at once");
    }
    ++searching_;
  }
  // Gives the slot back on each way out, exceptions included. It is declared after the lock's
  // scope has ended, as its destructor takes the same mutex.
  struct Done {
    LineView& view;
    ~Done() {
      const std::lock_guard lock(view.mutex_);
      --view.searching_;
    }
  } done{*this};

  try {
    line::LineStore store(options_.server, options_.watch.serverTimeout, nullptr,
                          line::LineStore::Access::Read);
    line::UnitsFound found = line::SearchUnits(store, search);
    if (!csv) {
      json units = json::array();
      for (const auto& row : found.rows) units.push_back(cli::RecordJson(line::FromLineRow(row)));
      json next = nullptr;
      // A full page may have more behind it. With 400 matches and a limit of 200 the second page
      // still gives a cursor, and the third is empty with next null.
      if (found.rows.size() == search.limit) {
        next = {{"after_time", found.rows.back().started}, {"after_id", found.rows.back().id}};
      }
      return JsonReply(200, {{"total", found.total}, {"units", units}, {"next", next}});
    }
    if (found.total > static_cast<std::int64_t>(options_.csvLimit)) {
      return Refused(413, std::to_string(found.total) + " units match; a download holds at most " +
                              std::to_string(options_.csvLimit) + ": narrow the search");
    }
    std::string body = cli::RecordsCsvHeader();
    // A short page ends the loop: 12000 units come as 5000, 5000 and 2000, and 10000 take a third,
    // empty query.
    while (true) {
      for (const auto& row : found.rows) body += cli::RecordCsvLine(line::FromLineRow(row));
      if (found.rows.size() < search.limit) break;
      search.after = std::pair(found.rows.back().started, found.rows.back().id);
      found = line::SearchUnits(store, search, false);
    }
    return Reply{200, "text/csv; charset=utf-8", std::move(body)};
  } catch (const line::LineError& e) {
    return Refused(503, e.what());
  }
}

}  // namespace velkor::http
