// Dispatch overhead of a trivial synchronous command: lookup, reading its
// arguments, running the body and writing the compact answer. Reference: the
// same body called directly, so the ratio shows what the dispatcher adds.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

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

}  // namespace
