// Dispatch overhead of a trivial synchronous command: lookup, reading its
// arguments, running the body and writing the compact answer. Reference: the
// same body called directly, so the ratio shows what the dispatcher adds; and
// the trim of the arenas that follows a command now and then.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/app_commands.hpp"
#include "command/dispatcher.hpp"

namespace {

using namespace pmx;

command::CommandOutcome edit_body(command::Invocation& in) {
  auto start = in.arg<std::uint64_t>("startMs");
  auto text = in.arg<std::string>("text");
  benchmark::DoNotOptimize(start);
  benchmark::DoNotOptimize(text);
  return Json(nullptr);
}

struct Fixture {
  Fixture() {
    auto t = std::make_shared<command::CommandTable>();
    app::register_app_commands(*t);
    for (int i = 0; i < 90; ++i) t->add("filler_command_" + std::to_string(i), command::RunMode::Sync, edit_body);
    t->add("edit_live_recording_segment", command::RunMode::Sync, edit_body);
    table = t;
  }
  std::shared_ptr<const command::CommandTable> table;
  std::shared_ptr<command::ServiceRegistry> registry = std::make_shared<command::ServiceRegistry>();
  std::shared_ptr<Runtime> runtime = std::make_shared<Runtime>(1, 1);
};

void BM_DispatchSyncCommand(benchmark::State& state) {
  Fixture f;
  command::Dispatcher dispatcher(f.table, f.registry, f.runtime);
  const Json args = {{"startMs", 1200}, {"text", "edited line"}};
  std::size_t answered = 0;
  for (auto _ : state) {
    command::CommandCall call{"edit_live_recording_segment", args, [&](bool, std::string text) { answered += text.size(); }};
    benchmark::DoNotOptimize(dispatcher.dispatch(call));
  }
  benchmark::DoNotOptimize(answered);
}
BENCHMARK(BM_DispatchSyncCommand);

void BM_DirectBodyReference(benchmark::State& state) {
  command::ServiceRegistry registry;
  const Json args = {{"startMs", 1200}, {"text", "edited line"}};
  for (auto _ : state) {
    Json copy = args;  // the dispatcher moves a fresh argument object per call too
    command::Invocation in("edit_live_recording_segment", copy, registry);
    auto out = edit_body(in);
    benchmark::DoNotOptimize(out->dump());
  }
}
BENCHMARK(BM_DirectBodyReference);

// What the trim after a command costs the worker that runs it, at most once
// every five seconds: every arena walked and its free pages handed back,
// here with sixteen worker arenas, each holding a few blocks among freed ones.
void BM_ReturnFreedMemoryAfterACommand(benchmark::State& state) {
  std::vector<std::unique_ptr<char[]>> kept;
  std::mutex kept_mutex;
  std::vector<std::thread> workers;
  for (int t = 0; t < 16; ++t)
    workers.emplace_back([&] {
      std::vector<std::unique_ptr<char[]>> blocks(8192);
      for (auto& block : blocks) block = std::make_unique<char[]>(200);
      std::lock_guard lock(kept_mutex);
      for (std::size_t i = 0; i < blocks.size(); i += 128) kept.push_back(std::move(blocks[i]));
    });
  for (auto& worker : workers) worker.join();
  command::FreedMemoryReturn freed(std::chrono::milliseconds(0));
  for (auto _ : state) freed.after_command();
}
BENCHMARK(BM_ReturnFreedMemoryAfterACommand)->Unit(benchmark::kMicrosecond);

}  // namespace
