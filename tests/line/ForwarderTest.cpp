#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "MuteServer.hpp"
#include "PgServer.hpp"
#include "Rows.hpp"
#include "velkor/line/Forwarder.hpp"
#include "velkor/testing/Wait.hpp"

namespace velkor::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using line::Forwarder;
using line::ForwarderOptions;
using line::LineRow;

// A station's local records in memory; the next MarkSent can be made to
// fail as a local file that cannot be written would.
class FakeSource : public line::UnsentSource {
 public:
  void Add(const LineRow& row) {
    const std::lock_guard lock(mutex_);
    rows_.push_back({row, false});
  }
  void FailNextMark() {
    const std::lock_guard lock(mutex_);
    failNextMark_ = true;
  }
  // The next `count` fetches fail, as a file another process holds would.
  void FailFetches(int count) {
    const std::lock_guard lock(mutex_);
    failFetches_ = count;
  }
  // When each fetch began.
  std::vector<Clock::time_point> Fetches() const {
    const std::lock_guard lock(mutex_);
    return fetches_;
  }
  std::size_t Unsent() const {
    const std::lock_guard lock(mutex_);
    return std::count_if(rows_.begin(), rows_.end(), [](const Entry& e) { return !e.sent; });
  }

  std::vector<LineRow> FetchUnsent(std::size_t limit) override {
    const std::lock_guard lock(mutex_);
    fetches_.push_back(Clock::now());
    if (failFetches_ > 0) {
      --failFetches_;
      throw std::runtime_error("records.db: database is locked");
    }
    std::vector<LineRow> out;
    for (const Entry& e : rows_) {
      if (!e.sent && out.size() < limit) out.push_back(e.row);
    }
    return out;
  }
  void MarkSent(const std::vector<std::string>& ids) override {
    const std::lock_guard lock(mutex_);
    if (std::exchange(failNextMark_, false)) throw std::runtime_error("records.db: disk I/O error");
    for (Entry& e : rows_) {
      if (std::find(ids.begin(), ids.end(), e.row.id) != ids.end()) e.sent = true;
    }
  }

 private:
  struct Entry {
    LineRow row;
    bool sent;
  };
  mutable std::mutex mutex_;
  std::vector<Entry> rows_;
  bool failNextMark_ = false;
  int failFetches_ = 0;
  std::vector<Clock::time_point> fetches_;
};

ForwarderOptions Quick() {
  ForwarderOptions options;
  options.firstBackoff = 20ms;
  options.maxBackoff = 300ms;
  options.idleCheck = 200ms;
  options.batch = 7;
  return options;
}

// The longest Add and Notify of `count` new rows.
Clock::duration AddRows(FakeSource& source, Forwarder& forwarder, int from, int count) {
  Clock::duration longest{};
  for (int i = from; i < from + count; ++i) {
    const auto start = Clock::now();
    source.Add(MakeRow(1, i));
    forwarder.Notify();
    longest = std::max(longest, Clock::now() - start);
  }
  return longest;
}

TEST(Forwarder, CatchesUpAfterTheServerWasAwayAndStoresEveryRecordOnce) {
  PgServer server;
  const std::string database = server.NewDatabase();
  FakeSource source;
  Forwarder forwarder(source, server.Admin(database), Quick());

  AddRows(source, forwarder, 0, 40);
  ASSERT_TRUE(WaitUntil([&] { return source.Unsent() == 0; }, 30s));
  EXPECT_FALSE(forwarder.Status().away);
  EXPECT_EQ(forwarder.Status().recoveries, 0u);

  server.Stop();
  // Units go on while the server is away: none waits for it.
  EXPECT_LT(AddRows(source, forwarder, 40, 40), 1s);
  ASSERT_TRUE(WaitUntil([&] { return !forwarder.Status().lastError.empty(); }, 30s));
  EXPECT_NE(forwarder.Status().lastError.find("records server " + server.Admin(database)),
            std::string::npos)
      << forwarder.Status().lastError;
  EXPECT_FALSE(forwarder.Status().connected);
  EXPECT_TRUE(forwarder.Status().away);
  EXPECT_EQ(source.Unsent(), 40u);

  // The first batch after the restart reaches the server but is not marked
  // sent: it goes again.
  source.FailNextMark();
  server.Start();
  AddRows(source, forwarder, 80, 20);
  ASSERT_TRUE(WaitUntil([&] { return source.Unsent() == 0 && !forwarder.Status().away; }, 60s));
  EXPECT_TRUE(forwarder.Status().lastError.empty()) << forwarder.Status().lastError;
  EXPECT_EQ(forwarder.Status().sent, 100u);
  // One outage ended, however many rounds it failed and took to catch up:
  // the 40 that waited and the 20 of the catching up, the batch marked
  // twice counted once.
  EXPECT_EQ(forwarder.Status().recoveries, 1u);
  EXPECT_EQ(forwarder.Status().recoveredSent, 60u);
  forwarder.Stop();

  EXPECT_EQ(server.Sql(database, "SELECT count(*) FROM updates"), "100");
  EXPECT_EQ(server.Sql(database, "SELECT count(DISTINCT id) FROM updates"), "100");
  EXPECT_EQ(server.Sql(database,
                       "SELECT count(*) FROM generate_series(0, 99) AS n WHERE NOT EXISTS"
                       " (SELECT 1 FROM updates WHERE id = ('00000001-0000-4000-8000-' ||"
                       " lpad(to_hex(n), 12, '0'))::uuid)"),
            "0");
}

// A reader listening on the server hears of each batch the forwarder
// stores, and of nothing while nothing is sent.
TEST(Forwarder, EachBatchStoredIsNotifiedToTheListeners) {
  PgServer server;
  const std::string database = server.NewDatabase();
  FakeSource source;
  Forwarder forwarder(source, server.Admin(database), Quick());
  AddRows(source, forwarder, 0, 1);
  ASSERT_TRUE(WaitUntil([&] { return source.Unsent() == 0; }, 30s));

  line::LineStore reader(server.Admin(database), line::LineStore::kDefaultTimeout, nullptr,
                         line::LineStore::Access::Read);
  reader.ListenUnits();
  EXPECT_FALSE(reader.WaitNotified(300ms));
  for (int round = 1; round <= 3; ++round) {
    const auto start = Clock::now();
    AddRows(source, forwarder, round * 10, 3);
    EXPECT_TRUE(reader.WaitNotified(5s)) << "round " << round;
    EXPECT_LT(Clock::now() - start, 2s);
    ASSERT_TRUE(WaitUntil([&] { return source.Unsent() == 0; }, 30s));
    // What came with the batch was taken with it.
    while (reader.WaitNotified(100ms)) {
    }
  }
  EXPECT_FALSE(reader.WaitNotified(300ms));
}

// A batch is one transaction on the server, one synced commit for all its
// rows: a backlog drains at the rate of batches, not of rows.
TEST(Forwarder, EachBatchIsOneTransaction) {
  PgServer server;
  const std::string database = server.NewDatabase();
  FakeSource source;
  for (int i = 0; i < 21; ++i) source.Add(MakeRow(1, i));
  Forwarder forwarder(source, server.Admin(database), Quick());
  ASSERT_TRUE(WaitUntil([&] { return source.Unsent() == 0; }, 30s));
  EXPECT_EQ(server.Sql(database, "SELECT count(*) FROM updates"), "21");
  // Rows written by one transaction carry its id; batches of 7.
  EXPECT_EQ(server.Sql(database, "SELECT count(DISTINCT xmin::text) FROM updates"), "3");
}

// A good round ends the back-off: after a run of failures that made it the
// longest, the next failure is retried after the first back-off again.
TEST(Forwarder, BackoffStartsAfreshAfterAGoodRound) {
  PgServer server;
  const std::string database = server.NewDatabase();
  FakeSource source;
  ForwarderOptions options = Quick();
  options.firstBackoff = 20ms;
  options.maxBackoff = 2s;
  options.idleCheck = 30s;
  constexpr int kFailures = 7;  // 20 ms, doubled up to the 2 s cap
  source.FailFetches(kFailures);
  source.Add(MakeRow(1, 0));
  Forwarder forwarder(source, server.Admin(database), options);
  ASSERT_TRUE(WaitUntil([&] { return source.Unsent() == 0; }, 30s));
  ASSERT_EQ(source.Fetches().size(), std::size_t{kFailures + 1});

  source.FailFetches(1);
  AddRows(source, forwarder, 1, 1);
  ASSERT_TRUE(WaitUntil([&] { return source.Unsent() == 0; }, 30s));
  const auto fetches = source.Fetches();
  ASSERT_EQ(fetches.size(), std::size_t{kFailures + 3});
  // The retry comes after 20 ms, far from the 2 s it would wait.
  EXPECT_LT(fetches.back() - fetches[fetches.size() - 2], 1s);
  EXPECT_EQ(server.Sql(database, "SELECT count(*) FROM updates"), "2");
}

// A server that takes the connection and never answers: the forwarder is
// left waiting far inside its time-out, and still stops at once.
TEST(Forwarder, StopsAtOnceWhileTheServerDoesNotAnswer) {
  const MuteServer mute;
  FakeSource source;
  ForwarderOptions options = Quick();
  options.serverTimeout = 30s;
  {
    Forwarder forwarder(source, mute.Server(), options);
    EXPECT_LT(AddRows(source, forwarder, 0, 5), 1s);
    std::this_thread::sleep_for(300ms);
    const auto start = Clock::now();
    forwarder.Stop();
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(forwarder.Status().sent, 0u);
  }
  EXPECT_EQ(source.Unsent(), 5u);
}

}  // namespace
}  // namespace velkor::testing
