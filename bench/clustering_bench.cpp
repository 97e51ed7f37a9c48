// Speaker clustering of one hour (3600 windows) and five hours (18000 windows)
// of synthetic speech embeddings (192 values, as CAM++ gives), with the peak
// resident memory of the process. The reference is the bare cost of comparing
// every pair of windows once (one blocked matrix product), which any
// clustering of the input must at least pay.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <map>

#include <Eigen/Core>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "transcribe_core/diarization_synthetic.hpp"
#include "transcribe_core/speaker_diarization/clustering.hpp"

namespace {

using pmx::transcribe_core::CampPlusDiarizationConfig;
using pmx::transcribe_core::WindowEmbedding;

// The smoke run clusters a few hundred windows instead.
const std::vector<WindowEmbedding>& recording(long windows) {
  const auto n = static_cast<std::size_t>(pmx::bench::scaled(windows, windows / 30));
  static std::map<std::size_t, std::vector<WindowEmbedding>> cache;
  auto& r = cache[n];
  if (r.empty()) r = pmx::test::synthetic_recording(n, 4, 2024, 192).windows;
  return r;
}

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_ClusterEmbeddings(benchmark::State& state) {
  const auto& windows = recording(state.range(0));
  std::size_t speakers = 0;
  if (std::getenv("PMX_BENCH_DEBUG")) pmx::log::set_min_level(pmx::log::Level::Debug);
  for (auto _ : state) {
    const auto labels = pmx::transcribe_core::cluster_embeddings(windows, CampPlusDiarizationConfig{});
    speakers = pmx::transcribe_core::unique_labels(labels).size();
    benchmark::DoNotOptimize(labels.data());
  }
  state.counters["speakers"] = static_cast<double>(speakers);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_ClusterEmbeddings)->Arg(3600)->Arg(18000)->Unit(benchmark::kMillisecond)->Iterations(1);

// The hierarchical fallback on the whole input, as after a failed spectral stage.
void BM_HierarchicalFallback(benchmark::State& state) {
  const auto& windows = recording(state.range(0));
  for (auto _ : state) {
    const auto labels = pmx::transcribe_core::ah_cluster_labels(windows, CampPlusDiarizationConfig{});
    benchmark::DoNotOptimize(labels.data());
  }
  state.counters["peak_rss_MiB"] = peak_rss_mib();
}
BENCHMARK(BM_HierarchicalFallback)->Arg(3600)->Arg(18000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ReferenceAllPairs(benchmark::State& state) {
  const auto& windows = recording(state.range(0));
  const auto n = static_cast<Eigen::Index>(windows.size());
  Eigen::MatrixXf e(192, n);
  for (Eigen::Index i = 0; i < n; ++i)
    e.col(i) = Eigen::Map<const Eigen::VectorXf>(windows[static_cast<std::size_t>(i)].embedding.data(), 192);
  Eigen::MatrixXf block;
  for (auto _ : state) {
    float sum = 0;
    for (Eigen::Index i0 = 0; i0 < n; i0 += 256) {
      const Eigen::Index rows = std::min<Eigen::Index>(256, n - i0);
      block.noalias() = e.middleCols(i0, rows).transpose() * e.rightCols(n - i0);
      sum += block(0, 0);
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_ReferenceAllPairs)->Arg(3600)->Arg(18000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
