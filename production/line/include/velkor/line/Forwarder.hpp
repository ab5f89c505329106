// Sends a station's records to the line's server in the background: the
// station writes each record locally first and tells the forwarder, which
// never holds it up. What the server did not take stays unsent at the
// source and goes with the next round, after a back-off that grows while
// the server stays away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "velkor/line/LineRow.hpp"
#include "velkor/line/LineStore.hpp"

namespace velkor::line {

// The station's records not yet on the server. Called from the
// forwarder's thread only; may throw std::exception.
class UnsentSource {
 public:
  virtual ~UnsentSource() = default;
  // Up to `limit` unsent records, oldest first.
  virtual std::vector<LineRow> FetchUnsent(std::size_t limit) = 0;
  // These records are on the server now.
  virtual void MarkSent(const std::vector<std::string>& ids) = 0;
};

struct ForwarderOptions {
  std::chrono::milliseconds firstBackoff{500};
  std::chrono::milliseconds maxBackoff{30000};
  // The source is looked at this often even when not notified.
  std::chrono::milliseconds idleCheck{5000};
  // For connecting and for each statement.
  std::chrono::milliseconds serverTimeout = LineStore::kDefaultTimeout;
  std::size_t batch = 100;
};

struct ForwarderStatus {
  bool connected = false;
  std::uint64_t sent = 0;  // records marked sent since the start
  std::string lastError;   // of the last round, empty once a round went through; password hidden
  // A round is under way: lastError is the last one's until it ends.
  bool inRound = false;
  // An outage: from a round that failed until a later round leaves nothing
  // unsent.
  bool away = false;
  // Outages ended so far, and the records sent from the start of the last
  // one to its end: those that waited for the server.
  std::uint64_t recoveries = 0;
  std::uint64_t recoveredSent = 0;
};

class Forwarder {
 public:
  // Starts the background thread; `source` must outlive the forwarder.
  Forwarder(UnsentSource& source, std::string server, ForwarderOptions options = {});
  // Stop().
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // A record was added: look at the source soon. Returns at once.
  void Notify();
  ForwarderStatus Status() const;
  // Ends any wait on the server and the thread; returns once it ended.
  void Stop();

 private:
  void Run();
  bool RunRound(std::optional<LineStore>& store);
  void WaitForWork();
  void WaitBackoff(std::chrono::milliseconds backoff);

  UnsentSource& source_;
  const std::string server_;
  const ForwarderOptions options_;
  LineInterrupt interrupt_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool notified_ = false;
  ForwarderStatus status_;
  std::uint64_t sentBeforeOutage_ = 0;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace velkor::line
