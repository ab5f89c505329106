// Keeps the line's report fresh on a thread of its own: read once it
// connects, again soon after a writer notifies that units arrived (no
// polling of the table), and every refresh period for the clock's sake
// (today, the last hour, a station falling quiet). A server that is away,
// refuses the reader or holds another schema is reported and tried again
// until it answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "velkor/line/LineReport.hpp"
#include "velkor/line/LineStore.hpp"

namespace velkor::line {

struct WatcherOptions {
  std::chrono::seconds quietAfter{30 * 60};
  std::chrono::milliseconds refresh{30000};
  // Units that arrive together are read once.
  std::chrono::milliseconds gather{200};
  std::chrono::milliseconds firstBackoff{500};
  std::chrono::milliseconds maxBackoff{5000};
  std::chrono::milliseconds serverTimeout = LineStore::kDefaultTimeout;
};

struct WatchState {
  std::string server;  // as shown: password hidden
  bool connected = false;
  std::string error;                 // why there is no fresh report; empty while connected
  std::optional<LineReport> report;  // the last one read, also while away
  std::uint64_t reads = 0;           // reports read since the start
};

class LineWatcher {
 public:
  // Called on the watcher's thread after each read and whenever the error
  // changes; `errorChanged` says which.
  using Changed = std::function<void(const WatchState& state, bool errorChanged)>;

  // Starts the thread.
  LineWatcher(std::string server, WatcherOptions options, Changed changed);
  ~LineWatcher();  // Stop()
  LineWatcher(const LineWatcher&) = delete;
  LineWatcher& operator=(const LineWatcher&) = delete;

  WatchState State() const;
  void Stop();

 private:
  void Run();
  void Publish(bool errorChanged);
  // false once stopping.
  bool Sleep(std::chrono::milliseconds time);

  const std::string server_;
  const WatcherOptions options_;
  const Changed changed_;
  LineInterrupt interrupt_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  WatchState state_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace velkor::line
