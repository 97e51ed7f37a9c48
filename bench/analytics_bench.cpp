// Raising a usage event must never hold up the caller, even when the
// analytics endpoint hangs: 1 000 000 enqueue calls from 8 threads while the
// upload is stalled, timed one by one. Reported: latency percentiles, the
// same percentiles of building the event alone (the reference, same run),
// and resident memory growth over a second million (bounded: at most 50
// events wait while the upload hangs).
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics.hpp"
#include "analytics/queue.hpp"
#include "support/net/loopback_server.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pmx::analytics::Json;

constexpr int kThreads = 8;
constexpr int kCallsPerThread = 125'000;

double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Times each of kThreads x kCallsPerThread calls (ns). The buffers are made
// once, so that timing itself does not show up as memory growth.
class Timings {
 public:
  Timings() : per_thread_(kThreads, std::vector<double>(kCallsPerThread)) {
    sorted_.reserve(static_cast<std::size_t>(kThreads) * kCallsPerThread);
  }

  template <class F>
  const std::vector<double>& run(F call) {
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
          auto& out = per_thread_[static_cast<std::size_t>(t)];
          for (int i = 0; i < kCallsPerThread; ++i) {
            const auto start = Clock::now();
            call(i);
            out[static_cast<std::size_t>(i)] =
                std::chrono::duration<double, std::nano>(Clock::now() - start).count();
          }
        });
    }
    sorted_.clear();
    for (const auto& v : per_thread_) sorted_.insert(sorted_.end(), v.begin(), v.end());
    std::ranges::sort(sorted_);
    return sorted_;
  }

  const std::vector<double>& sorted() const { return sorted_; }

 private:
  std::vector<std::vector<double>> per_thread_;
  std::vector<double> sorted_;
};

double percentile(const std::vector<double>& sorted, double p) {
  return sorted[static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1))];
}

void BM_EnqueueWhileEndpointStalls(benchmark::State& state) {
  pmx::net::testing::LoopbackServer endpoint([](const pmx::net::testing::RecordedRequest&) {
    auto reply = pmx::net::testing::ScriptedReply::json(200, R"({"code":0})");
    reply.delay_before_head = 1h;  // woken when the server stops
    return reply;
  });
  pmx::analytics::Options options;
  options.base_url = endpoint.base_url();
  pmx::analytics::Analytics analytics({true, "bench"}, options);
  analytics.track(pmx::analytics::events::AppOpen{false});
  endpoint.wait_for_requests(1, 5s);  // the worker now hangs in its upload

  Timings timings;
  std::vector<double> enqueue, reference;
  double rss_before = 0, rss_after = 0;
  for (auto _ : state) {
    // A first round brings the allocator's per-thread pools to size, so that
    // the growth measured over the second shows what the events keep.
    timings.run([&](int i) { analytics.enqueue("result_copy", Json{{"n", i}}); });
    rss_before = rss_mib();
    timings.run([&](int i) { analytics.enqueue("result_copy", Json{{"n", i}}); });
    rss_after = rss_mib();
    enqueue = timings.sorted();
    reference = timings.run([&](int i) {
      pmx::analytics::Event event{"result_copy",
                                  *pmx::analytics::format_occurred_at(std::chrono::system_clock::now()),
                                  Json{{"n", i}}, 0};
      benchmark::DoNotOptimize(event);
    });
  }
  state.counters["calls"] = static_cast<double>(enqueue.size());
  state.counters["p50_ns"] = percentile(enqueue, 0.50);
  state.counters["p99_ns"] = percentile(enqueue, 0.99);
  state.counters["p999_ns"] = percentile(enqueue, 0.999);
  state.counters["max_ns"] = enqueue.back();
  state.counters["ref_build_p99_ns"] = percentile(reference, 0.99);
  state.counters["p99_vs_build"] = percentile(enqueue, 0.99) / percentile(reference, 0.99);
  state.counters["waiting_events"] = static_cast<double>(analytics.waiting_events());
  state.counters["rss_before_mib"] = rss_before;
  state.counters["rss_growth_mib"] = rss_after - rss_before;
}
BENCHMARK(BM_EnqueueWhileEndpointStalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
