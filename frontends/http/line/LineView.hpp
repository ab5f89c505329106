// The line's HTTP view: a renderer of the line watcher's report and of the
// server's units, read-only. The report is pushed to every open page when
// it changes (after a station's batch has been notified), and the search
// reads the views on a connection of its own.
//
//   GET /                    the page (line.js over the shared page.js)
//   GET /api/line            the report and the server's state, one object
//   GET /api/line/events     the same as Server-Sent Events named "report"
//   GET /api/line/units      a search: ?from=&to=&station=&port=&outcome=
//                            &file=&usb_serial=, paged by &after_time=
//                            &after_id=, at most &limit= (500) units
//   GET /api/line/units.csv  every unit of the search, as `records --csv`
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "velkor/http/Server.hpp"
#include "velkor/line/LineWatcher.hpp"

namespace velkor::http {

struct LineViewOptions {
  std::string server;  // as libpq takes it; shown with its password hidden
  line::WatcherOptions watch;
  std::size_t csvLimit = 100000;   // units in one download
  std::size_t searchesAtOnce = 4;  // connections the searches may hold
  std::size_t streamLimit = ServerOptions{}.streamLimit;
  // Each new reason the server cannot be read, and its return.
  std::function<void(const std::string& line)> log;
};

class LineView {
 public:
  // Starts watching the server.
  explicit LineView(LineViewOptions options);
  ~LineView();
  LineView(const LineView&) = delete;
  LineView& operator=(const LineView&) = delete;

  // Adds the routes; the view must outlive the server.
  void Serve(Server& server);

  // What GET /api/line gives.
  nlohmann::ordered_json Status() const;

 private:
  Reply Search(const Request& request, bool csv);
  void Changed(const line::WatchState& state, bool errorChanged);

  const LineViewOptions options_;
  std::unique_ptr<EventStream> events_;
  mutable std::mutex mutex_;
  std::size_t searching_ = 0;
  std::unique_ptr<line::LineWatcher> watcher_;  // last: its thread publishes to the above
};

}  // namespace velkor::http
