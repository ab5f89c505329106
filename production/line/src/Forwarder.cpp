/*
 * Runs a loop on one thread that copies batches from the source to the server. Run calls RunRound,
 * then starts the next round at once, waits for work when the source is drained, or backs off
 * after a failure. mutex_ guards the flags and the status, and is not held during calls to the
 * server or the source.
 */
#include "velkor/line/Forwarder.hpp"

#include <algorithm>
#include <exception>
#include <optional>

namespace velkor::line {

Forwarder::Forwarder(UnsentSource& source, std::string server, ForwarderOptions options)
    : source_(source), server_(std::move(server)), options_(options), thread_([this] { Run(); }) {}

Forwarder::~Forwarder() { Stop(); }

void Forwarder::Notify() {
  {
    const std::lock_guard lock(mutex_);
    notified_ = true;
  }
  wake_.notify_all();
}

ForwarderStatus Forwarder::Status() const {
  const std::lock_guard lock(mutex_);
  return status_;
}

void Forwarder::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The flag ends waits on wake_, the interrupt ends waits on the server; the join needs both.
  interrupt_.Raise();
  if (thread_.joinable()) thread_.join();
}

void Forwarder::Run() {
  std::optional<LineStore> store;
  auto backoff = options_.firstBackoff;
  while (true) {
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      status_.inRound = true;
    }
    std::string error;
    try {
      const bool drained = RunRound(store);
      backoff = options_.firstBackoff;
      if (drained) WaitForWork();
      continue;
    } catch (const LineError& e) {
      if (e.GetKind() == LineError::Kind::Interrupted) return;
      // A store that failed a statement may have lost its connection.
      store.reset();
      error = e.what();
    } catch (const std::exception& e) {
      // An error that is no LineError, such as one from the source, keeps the connection.
      error = e.what();
    }
    {
      const std::lock_guard lock(mutex_);
      status_.connected = store.has_value();
      status_.lastError = error;
      status_.inRound = false;
      // Taken at an outage's first failure only, so that repeated failures do not move the
      // starting count.
      if (!status_.away) sentBeforeOutage_ = status_.sent;
      status_.away = true;
    }
    WaitBackoff(backoff);
    // With the defaults: 500 ms, 1 s, 2 s and so on to 16 s, then 30 s.
    backoff = std::min(backoff * 2, options_.maxBackoff);
  }
}

// One batch; true once the source had nothing left. A record stored but not
// yet marked goes again with the next round and is stored once.
bool Forwarder::RunRound(std::optional<LineStore>& store) {
  if (!store) store.emplace(server_, options_.serverTimeout, &interrupt_);
  {
    const std::lock_guard lock(mutex_);
    status_.connected = true;
  }
  const std::vector<LineRow> rows = source_.FetchUnsent(options_.batch);
  std::vector<std::string> ids;
  if (!rows.empty()) store->AddAll(rows);
  for (const LineRow& row : rows) ids.push_back(row.id);
  if (!ids.empty()) {
    store->NotifyUnits();
    // Marked only after AddAll returned, so a failure in between repeats records rather than
    // losing them.
    source_.MarkSent(ids);
  }
  // A full batch may have more behind it: 150 waiting records go as 100, then 50, and only the
  // second round ends an outage.
  const bool drained = rows.size() < options_.batch;
  const std::lock_guard lock(mutex_);
  status_.sent += ids.size();
  status_.lastError.clear();
  status_.inRound = false;
  if (drained && status_.away) {
    status_.away = false;
    ++status_.recoveries;
    status_.recoveredSent = status_.sent - sentBeforeOutage_;
  }
  return drained;
}

void Forwarder::WaitForWork() {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, options_.idleCheck, [this] { return stopping_ || notified_; });
  // A notification that came during the round is still set, so the wait above returns at once.
  notified_ = false;
}

// A notification does not cut a back-off short: the server is away.
void Forwarder::WaitBackoff(std::chrono::milliseconds backoff) {
  std::unique_lock lock(mutex_);
  wake_.wait_for(lock, backoff, [this] { return stopping_; });
}

}  // namespace velkor::line
