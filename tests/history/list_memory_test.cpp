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

namespace pmx::history {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// Anonymous memory of this process, in MiB.
double anonymous_mib() {
  std::ifstream in("/proc/self/smaps_rollup");
  std::string key;
  std::size_t kib = 0;
  while (in >> key) {
    if (key == "Anonymous:") {
      in >> kib;
      return static_cast<double>(kib) / 1024.0;
    }
    in.ignore(1 << 10, '\n');
  }
  ADD_FAILURE() << "no Anonymous line in smaps_rollup";
  return 0;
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
    db.exec("BEGIN");
    SQLite::Statement result(db,
                             "INSERT INTO transcription_results (task_id, file_path, file_name, file_kind, file_size, "
                             "created_at_ms, completed_at_ms, updated_at_ms) VALUES (?, ?, ?, 'audio', 1, ?, ?, ?)");
    SQLite::Statement segment(db,
                              "INSERT INTO transcription_segments (id, task_id, segment_index, start_ms, end_ms, "
                              "speaker, text) VALUES (?, ?, ?, ?, ?, 1, ?)");
    for (int r = 0; r < records; ++r) {
      const auto task_id = fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012}", r);
      const auto name = fmt::format("Weekly planning meeting {}.m4a", r);
      result.bind(1, task_id);
      result.bind(2, "/home/user/Recordings/" + name);
      result.bind(3, name);
      for (int column = 4; column <= 6; ++column) result.bind(column, std::int64_t{1'700'000'000'000} + r);
      result.exec();
      result.reset();
      for (int s = 0; s < 10; ++s) {
        segment.bind(1, fmt::format("{}-{}", task_id, s));
        segment.bind(2, task_id);
        segment.bind(3, s);
        segment.bind(4, s * 2500);
        segment.bind(5, s * 2500 + 2200);
        segment.bind(6, "budget meeting plan quarter review 今天 会议 straße");
        segment.exec();
        segment.reset();
      }
    }
    db.exec("COMMIT");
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
