/*
 * Keeps the open ports in one mutex-guarded map; FindPort hands out a copy, so a change counts
 * only once UpdatePort stores it back.
 */
#include "PortTable.hpp"

#include <map>
#include <mutex>

namespace velkor::posix {

namespace {
struct Table {
  std::mutex lock;
  std::map<THandle, PortState> ports;
  THandle next = 1;
};

Table& Ports() {
  // Built once, on the first call, even when threads race to it.
  static Table table;
  return table;
}
}  // namespace

THandle AddPort(const PortState& state) {
  Table& t = Ports();
  std::lock_guard guard(t.lock);
  // Taken under the lock, so concurrent calls get distinct handles: 1, then 2.
  const THandle h = t.next++;
  t.ports.emplace(h, state);
  return h;
}

std::optional<PortState> FindPort(THandle h) {
  Table& t = Ports();
  std::lock_guard guard(t.lock);
  const auto it = t.ports.find(h);
  if (it == t.ports.end()) return std::nullopt;
  return it->second;
}

bool UpdatePort(THandle h, const PortState& state) {
  Table& t = Ports();
  std::lock_guard guard(t.lock);
  const auto it = t.ports.find(h);
  if (it == t.ports.end()) return false;
  it->second = state;
  return true;
}

std::optional<PortState> RemovePort(THandle h) {
  Table& t = Ports();
  std::lock_guard guard(t.lock);
  const auto it = t.ports.find(h);
  if (it == t.ports.end()) return std::nullopt;
  // Moved out first, because erase destroys the entry and invalidates `it`.
  PortState state = std::move(it->second);
  t.ports.erase(it);
  return state;
}

}  // namespace velkor::posix
