// Waiting for what another process or thread changes (a file it writes, a
// state it reaches), instead of sampling it once.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velkor::testing {

// Polls `done` until it holds or `limit` has passed; whether it held.
inline bool WaitUntil(const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace velkor::testing
