// What commands free on the worker threads goes back to the system. Each
// worker has an arena of its own; a command that keeps a few of its blocks
// (a cache entry, a connection's page) leaves free pages between them, which
// the arena would keep for good, one such stretch per worker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <latch>
#include <memory>
#include <mutex>
#include <vector>

#include "command/dispatcher.hpp"
#include "support/process_memory.hpp"

namespace pmx::command {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kWorkers = 4;
constexpr std::size_t kBlocks = 32768;  // some 7 MiB a command
constexpr std::size_t kBlockBytes = 200;
constexpr std::size_t kKeepEvery = 128;  // one kept block in every seven pages or so

double anonymous_mib() {
  const auto mib = test::anonymous_mib();
  if (!mib) ADD_FAILURE() << "no Anonymous line in smaps_rollup";
  return mib.value_or(0);
}

TEST(FreedMemoryReturn, CommandsOnEveryWorkerGiveBackThePagesTheyFreed) {
  std::mutex kept_mutex;
  std::vector<std::unique_ptr<char[]>> kept;
  kept.reserve(kWorkers * kBlocks / kKeepEvery);
  std::latch together(kWorkers);
  CommandTable table;
  // All workers at once, so that every one of them fills an arena of its own.
  table.add("fill", RunMode::Async, [&](Invocation&) -> CommandOutcome {
    together.arrive_and_wait();
    std::vector<std::unique_ptr<char[]>> blocks(kBlocks);
    for (auto& block : blocks) {
      block = std::make_unique<char[]>(kBlockBytes);
      std::memset(block.get(), 1, kBlockBytes);
    }
    std::lock_guard lock(kept_mutex);
    for (std::size_t i = 0; i < kBlocks; i += kKeepEvery) kept.push_back(std::move(blocks[i]));
    return Json(nullptr);
  });
  table.add("idle", RunMode::Async, [](Invocation&) -> CommandOutcome { return Json(nullptr); });
  Dispatcher dispatcher(std::make_shared<CommandTable>(std::move(table)), std::make_shared<ServiceRegistry>(),
                        std::make_shared<Runtime>(kWorkers, 1), 0ms);
  const auto run = [&](const char* name, std::size_t times) {
    std::vector<std::future<void>> answers;
    std::vector<std::promise<void>> answered(times);
    for (auto& promise : answered) {
      answers.push_back(promise.get_future());
      CommandCall call{name, Json::object(), [&promise](bool, std::string) { promise.set_value(); }};
      ASSERT_TRUE(dispatcher.dispatch(call));
    }
    for (auto& answer : answers) ASSERT_EQ(answer.wait_for(120s), std::future_status::ready);
  };

  run("idle", kWorkers);  // the workers and their arenas exist
  const double before = anonymous_mib();
  run("fill", kWorkers);
  const double filled_mib = kWorkers * kBlocks * kBlockBytes / (1024.0 * 1024.0);
  // The trim runs after the answer: wait for it, with a bound.
  double grown = anonymous_mib() - before;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       grown > filled_mib / 4 && std::chrono::steady_clock::now() < deadline;
       grown = anonymous_mib() - before) {
    run("idle", 1);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(grown, filled_mib / 4) << "of " << filled_mib << " MiB freed, " << kept.size() << " blocks kept";
}

}  // namespace
}  // namespace pmx::command
