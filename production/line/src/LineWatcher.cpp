/*
 * Keeps a current report on its own thread: Run opens a reading store, reads and publishes the
 * report, then waits for a notification or the refresh time. After an error it drops the store and
 * tries again with growing pauses. The state and stop flag are shared under one mutex.
 */
#include "velkor/line/LineWatcher.hpp"

#include <algorithm>

namespace velkor::line {

// Members are initialized in declaration order, so thread_ must be declared after everything Run
// uses.
LineWatcher::LineWatcher(std::string server, WatcherOptions options, Changed changed)
    : server_(std::move(server)),
      options_(options),
      changed_(std::move(changed)),
      state_{RedactServer(server_), false, "", std::nullopt, 0},
      thread_([this] { Run(); }) {}

LineWatcher::~LineWatcher() { Stop(); }

WatchState LineWatcher::State() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

void LineWatcher::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The condition variable wakes only Sleep; a wait inside the store needs the interrupt.
  interrupt_.Raise();
  if (thread_.joinable()) thread_.join();
}

void LineWatcher::Publish(bool errorChanged) {
  WatchState copy;
  {
    const std::lock_guard lock(mutex_);
    copy = state_;
  }
  // Called on a copy with the mutex released, so the callback can call State.
  if (changed_) changed_(copy, errorChanged);
}

bool LineWatcher::Sleep(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, time, [this] { return stopping_; });
}

void LineWatcher::Run() {
  std::optional<LineStore> store;
  auto backoff = options_.firstBackoff;
  while (true) {
    try {
      if (!store) {
        store.emplace(server_, options_.serverTimeout, &interrupt_, LineStore::Access::Read);
        // Listening starts before the first read, so units stored in between still cause another.
        store->ListenUnits();
      }
      LineReport report = ReadReport(*store, ReportWindow::Local(std::chrono::system_clock::now()),
                                     options_.quietAfter);
      bool errorChanged = false;
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        errorChanged = !state_.connected;
        state_.connected = true;
        state_.error.clear();
        state_.report = std::move(report);
        ++state_.reads;
      }
      Publish(errorChanged);
      backoff = options_.firstBackoff;
      // Until units arrive or the clock moves the report on; a burst of
      // batches is read once.
      if (store->WaitNotified(options_.refresh)) {
        if (!Sleep(options_.gather)) return;
        store->WaitNotified(std::chrono::milliseconds(0));
      }
      continue;
    } catch (const LineError& e) {
      if (e.GetKind() == LineError::Kind::Interrupted) return;
      store.reset();
      bool errorChanged = false;
      {
        const std::lock_guard lock(mutex_);
        if (stopping_) return;
        // The same error repeated on each retry is published once.
        errorChanged = state_.connected || state_.error != e.what();
        state_.connected = false;
        state_.error = e.what();
      }
      if (errorChanged) Publish(true);
    }
    if (!Sleep(backoff)) return;
    // From 1 s with a maximum of 5 s, the pauses run 1, 2, 4, 5, 5.
    backoff = std::min(backoff * 2, options_.maxBackoff);
  }
}

}  // namespace velkor::line
