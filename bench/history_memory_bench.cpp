// What reading the history leaves in the process, per read, when each read
// runs through the command path on a worker thread as the program's pool
// hands them out: the process's anonymous memory (smaps_rollup) before and
// after a run of reads spread over eight threads, divided by the reads.
//
//   list_*     `list_history` of 30 000 records (ten segments each), each
//              thread's first read; "*_again" a second round, on threads
//              that take over the arenas of the first (glibc hands an ended
//              thread's arena to the next new one)
//   browse_*   opening a record, a search and the usage figures, 240 actions
//
// Each is measured twice in the same run: first under glibc's default
// allocator settings after a 30 MiB block was freed, as the program's
// start-up does ("reference_*"), then under the settings the program sets at
// start ("mib_per_*"); "list_ratio" and "browse_ratio" are reference over
// ours (a growth below 0.1 MiB a read, 0.01 MiB an action, counts as that).
// The times per action show what mapping large blocks afresh costs.
// Target: the list not growing per read, browsing flat.
#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "bench_support.hpp"
#include "command/allocator.hpp"
#include "command/dispatcher.hpp"
#include "common/log.hpp"
#include "db/db.hpp"
#include "history/commands.hpp"
#include "history/module_state.hpp"
#include "history/sqlite_result_repository.hpp"
#include "support/history_seed.hpp"

namespace {

using namespace pmx;
namespace stdfs = std::filesystem;

double anonymous_mib() { return test::anonymous_mib().value_or(0); }

struct Fixture {
  stdfs::path dir;
  std::unique_ptr<db::DatabasePool> pool;
  command::CommandTable table;
  command::ServiceRegistry registry;
  long records = 0;

  Fixture() {
    log::set_enabled(false);
    dir = stdfs::temp_directory_path() / fmt::format("pmx-history-memory-bench-{}", ::getpid());
    stdfs::remove_all(dir);
    auto opened = db::init_pool(dir);
    if (!opened) throw std::runtime_error(opened.error());
    pool = std::make_unique<db::DatabasePool>(std::move(*opened));
    auto repository = std::make_shared<history::SqliteResultRepository>(*pool);
    registry.manage(std::make_shared<history::HistoryModuleState>(
        history::HistoryModuleState{repository, nullptr, dir / "recordings"}));
    history::register_history_commands(table);
    records = bench::scaled(30'000, 3'000);
    populate();
  }
  ~Fixture() {
    pool.reset();
    stdfs::remove_all(dir);
  }

  static std::string task_id(long r) { return fmt::format("0190a1b2-c3d4-7e5f-8a9b-{:012}", r); }

  void populate() {
    SQLite::Database db((dir / db::kDatabaseFileName).string(), SQLite::OPEN_READWRITE);
    db.exec("PRAGMA synchronous = OFF");
    test::seed_meeting_history(db, records, [](long r) {
      return std::string(r % 500 == 0 ? "the budget for the next quarter" : "今天的会议 meeting plan review straße");
    });
  }

  void run(const std::string& name, Json args) {
    command::CommandCall call{name, std::move(args), [](bool resolved, std::string text) {
                                if (!resolved) throw std::runtime_error(text);
                                benchmark::DoNotOptimize(text.size());
                              }};
    command::run_command(*table.find(name), std::move(call), registry);
  }
};

struct Figures {
  double mib_per_action = 0;
  double ms_per_action = 0;
};

// Runs `per_thread` actions on each of `threads` threads, one thread after
// the other; each thread stays alive (its arena its own) until all are done.
Figures spread(int threads, int per_thread, const std::function<void(int)>& action) {
  std::mutex mutex;
  std::condition_variable changed;
  int finished = 0;
  bool release = false;
  std::vector<std::thread> running;
  const double before = anonymous_mib();
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i) action(t * per_thread + i);
      std::unique_lock lock(mutex);
      ++finished;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    });
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return finished == t + 1; });
  }
  const double elapsed_ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  for (auto& thread : running) thread.join();
  // Once the threads have ended: their arenas stay (the next threads take
  // them over), what they held only while running does not count.
  const double after = anonymous_mib();
  const double actions = static_cast<double>(threads) * per_thread;
  return {(after - before) / actions, elapsed_ms / actions};
}

void BM_ReadsOnWorkerThreads(benchmark::State& state) {
  static Fixture f;
  const int threads = 8;
  const auto list = [&](int) { f.run("list_history", Json::object()); };
  const auto browse = [&](int i) {
    switch (i % 3) {
      case 0: f.run("get_transcription_result", {{"taskId", Fixture::task_id((i * 7919L) % f.records)}}); break;
      case 1: f.run("search_history", {{"query", "budget"}}); break;
      default: f.run("get_usage_stats", Json::object()); break;
    }
  };
  const int browse_per_thread = static_cast<int>(bench::scaled(30, 6));
  for (auto _ : state) {
    // The state the program is in by the time anyone opens the history.
    void* volatile block = std::malloc(30 * 1024 * 1024);
    std::free(block);
    list(0);
    const auto reference_list = spread(threads, 1, list);
    const auto reference_again = spread(threads, 1, list);
    const auto reference_browse = spread(threads, browse_per_thread, browse);
    command::keep_large_blocks_out_of_arenas();
    // A first round gives back what the reference runs kept.
    (void)spread(threads, 1, list);
    const auto ours_list = spread(threads, 1, list);
    const auto ours_again = spread(threads, 1, list);
    const auto ours_browse = spread(threads, browse_per_thread, browse);

    state.counters["reference_mib_per_read"] = reference_list.mib_per_action;
    state.counters["mib_per_read"] = ours_list.mib_per_action;
    state.counters["reference_mib_per_read_again"] = reference_again.mib_per_action;
    state.counters["mib_per_read_again"] = ours_again.mib_per_action;
    state.counters["list_ratio"] = reference_list.mib_per_action / std::max(ours_list.mib_per_action, 0.1);
    state.counters["reference_ms_per_read"] = reference_list.ms_per_action;
    state.counters["ms_per_read"] = ours_list.ms_per_action;
    state.counters["reference_mib_per_browse"] = reference_browse.mib_per_action;
    state.counters["mib_per_browse"] = ours_browse.mib_per_action;
    state.counters["browse_ratio"] =
        reference_browse.mib_per_action / std::max(ours_browse.mib_per_action, 0.01);
  }
}

// One measurement: the allocator settings can be set once per process only.
BENCHMARK(BM_ReadsOnWorkerThreads)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
