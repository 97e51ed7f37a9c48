// What reading a large history list leaves in the process. Each read runs
// through the real command path on worker threads of its own, the way the
// pool hands calls out; after the first read (connections opened, caches
// filled) further reads on other threads must not add their answer's size
// again. Measured as the process's anonymous memory, which is what the
// system sees, not as the allocator's in-use bytes (freed memory that the
// allocator keeps is the fault looked for).
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "command/allocator.hpp"
#include "command/dispatcher.hpp"
#include "common/log.hpp"
#include "history/commands.hpp"
#include "history/module_state.hpp"
#include "history/repository_fixture.hpp"
#include "support/history_seed.hpp"

namespace pmx::history {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Anonymous memory of this process, in MiB.
double anonymous_mib() {
  const auto mib = pmx::test::anonymous_mib();
  if (!mib) ADD_FAILURE() << "no Anonymous line in smaps_rollup";
  return mib.value_or(0);
}

// A long-lived thread that runs what it is given and waits for it: a
// worker of the pool, pinned so that each read lands on a thread of its own.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> work) {
    std::unique_lock lock(mutex_);
    work_ = std::move(work);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !work_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return stop_ || work_; });
      if (stop_) return;
      lock.unlock();
      (*work_)();
      lock.lock();
      work_.reset();
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::function<void()>> work_;
  bool stop_ = false;
  std::thread thread_;
};

class HistoryListMemory : public test::RepositoryTest {
 protected:
  // Written straight into the tables in one transaction; the triggers keep
  // each row's preview as a finished task's save does.
  void seed(int records) {
    auto db = raw();
    pmx::test::seed_meeting_history(db, records, [](long) { return std::string("budget meeting plan quarter review 今天 会议 straße"); });
  }

  // One list_history call through the command path on `worker`; answers the
  // size of the text handed to the responder, which drops it at once as the
  // window's bridge does once it has passed the answer on.
  std::size_t read_on(Worker& worker) {
    std::size_t size = 0;
    bool resolved = false;
    worker.run([&] {
      command::CommandCall call{"list_history", Json::object(), [&](bool ok, std::string text) {
                                  resolved = ok;
                                  size = text.size();
                                }};
      command::run_command(*table_.find("list_history"), std::move(call), registry_);
    });
    EXPECT_TRUE(resolved);
    return size;
  }

  void SetUp() override {
    RepositoryTest::SetUp();
    log::set_enabled(false);
    auto state = std::make_shared<HistoryModuleState>(HistoryModuleState{repo_, nullptr, root_ / "recordings"});
    registry_.manage(state);
    register_history_commands(table_);
  }
  void TearDown() override {
    log::set_enabled(true);
    RepositoryTest::TearDown();
  }

  command::CommandTable table_;
  command::ServiceRegistry registry_;
};

TEST_F(HistoryListMemory, ReadsOnOtherThreadsDoNotEachKeepTheirAnswer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#endif
  // As the program sets it before its first thread.
  command::keep_large_blocks_out_of_arenas();
  seed(30'000);
  // The program has freed blocks larger than the answer by the time anyone
  // reads the history (start-up's buffers): the allocator then serves
  // answers of this size from its thread arenas instead of mapping them.
  void* volatile block = std::malloc(30 * 1024 * 1024);
  std::free(block);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < 4; ++i) workers.push_back(std::make_unique<Worker>());

  const auto answer = read_on(*workers[0]);
  ASSERT_GT(answer, 8 * 1024 * 1024u) << "the list must be large enough to show a kept answer";
  const double after_first = anonymous_mib();
  std::vector<double> after;
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(read_on(*workers[i % workers.size()]), answer);
    after.push_back(anonymous_mib());
  }
  // Kept answers would add about one answer for every thread that had not
  // read yet (three here); connections and caches of the other threads'
  // reads add a few MiB at most.
  const double allowed = static_cast<double>(answer) / kMiB;
  EXPECT_LT(after.back() - after_first, allowed)
      << fmt::format("answer {:.1f} MiB, after the first read {:.1f} MiB, then {}", static_cast<double>(answer) / kMiB,
                     after_first, fmt::join(after, " "));
}

}  // namespace
}  // namespace pmx::history
