// Long reads (the whole history list of a big history, several at once when
// the interface, the agent tool server and a page all ask) must not hold up
// the writes behind them: a finished task is stored, a record renamed, while
// they run.
#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "db/db.hpp"
#include "history/repository_fixture.hpp"
#include "history/sqlite_result_repository.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::history {
namespace {

using namespace std::chrono_literals;

// Statements run on a thread marked slow stop inside SQLite until the gate
// opens: a read that takes as long as the test wants.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false;
  int stopped = 0;

  static thread_local bool slow_thread;

  static int progress(void* self) {
    if (!slow_thread) return 0;
    auto& gate = *static_cast<Gate*>(self);
    std::unique_lock lock(gate.mutex);
    if (gate.open) return 0;
    ++gate.stopped;
    gate.changed.notify_all();
    gate.changed.wait(lock, [&] { return gate.open; });
    return 0;
  }
  bool wait_stopped(int count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return stopped >= count; });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      open = true;
    }
    changed.notify_all();
  }
};
thread_local bool Gate::slow_thread = false;

TEST(ReadConnections, WritesFinishWhileLongReadsHoldEveryReadConnection) {
  pmx::test::ScratchDir root{"history-reads"};
  Gate gate;
  db::PoolConfig config;
  config.on_open = [&gate](SQLite::Database& db) { sqlite3_progress_handler(db.getHandle(), 50, &Gate::progress, &gate); };
  auto opened = db::init_pool(root.path() / "data", config);
  ASSERT_TRUE(opened) << opened.error();
  db::DatabasePool pool = std::move(*opened);
  SqliteResultRepository repo(pool);
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(repo.save(test::transcript("old-" + std::to_string(i), {"a", "b"})));

  // As many long reads as the pool has connections of any kind for readers.
  const auto readers = static_cast<int>(std::max(config.max_connections, config.max_readers));
  std::vector<std::future<std::size_t>> lists;
  for (int i = 0; i < readers; ++i) {
    lists.push_back(std::async(std::launch::async, [&repo] {
      Gate::slow_thread = true;
      auto items = repo.list();
      return items ? items->size() : 0;
    }));
  }
  const bool all_stopped = gate.wait_stopped(readers);

  // The writes run on their own thread, so that a write stuck behind the reads
  // cannot hang the test: the gate opens after a generous wait either way.
  auto writes = std::async(std::launch::async, [&repo] {
    return repo.save(test::transcript("new", {"fresh"})).has_value() && repo.rename("old-0", "renamed").has_value();
  });
  const bool written_while_reading = writes.wait_for(60s) == std::future_status::ready;
  int still_stopped = 0;
  {
    std::lock_guard lock(gate.mutex);
    still_stopped = gate.stopped;
  }
  gate.release();

  EXPECT_TRUE(all_stopped);
  EXPECT_TRUE(written_while_reading) << "a write waited for the long reads";
  EXPECT_TRUE(writes.get());
  EXPECT_EQ(still_stopped, readers);
  // Each long read answers a whole list, from before or after the save.
  for (auto& list : lists) {
    const auto count = list.get();
    EXPECT_TRUE(count == 20u || count == 21u) << count;
  }
  EXPECT_EQ(repo.list()->size(), 21u);
  EXPECT_EQ(repo.get("old-0").value()->file_name, "renamed");
}

}  // namespace
}  // namespace pmx::history
