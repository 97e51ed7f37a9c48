// Speaker clustering of one hour (3600 windows) and five hours (18000
// windows) of speaker embeddings (192 values, as CAM++ gives), one thread,
// with the peak resident memory of each case ("peak_MiB": the high-water mark
// since the case started, the input included).
//
// BM_ClusterEmbeddings: the drifting embeddings of the unit tests, 4 voices.
// BM_ClusterRealistic/<windows>/<speakers>: embeddings that behave like a
//   speaker model's (one speaker 60 %, same-speaker cosine about 0.6-0.8,
//   cross-speaker about 0.0-0.3, short interjections), every speaker count
//   from 2 to 15; "speakers" is the count the clustering found and "fallback"
//   1 if the spectral stage failed. PMX_BENCH_DEBUG=1 prints the stages' debug
//   lines (graph, eigen solver iterations) to the standard error.
// BM_HierarchicalFallback: the hierarchical clustering alone on the whole
//   input, as after a failed spectral stage.
// BM_EigenpairsAgainstDense: the eigen solver against the dense decomposition
//   on 2000 windows; "max_rel_dev" is the largest relative deviation of the
//   16 eigenvalues (zero-ish ones measured against 1).
// BM_ReferenceAllPairs: the bare cost of comparing every pair of windows once
//   (one blocked matrix product), which any clustering of the input must at
//   least pay: the floor the others are read against.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <Eigen/Core>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "transcribe_core/diarization_synthetic.hpp"
#include "transcribe_core/speaker_diarization/clustering.hpp"
#include "transcribe_core/speaker_diarization/spectral.hpp"

namespace {

using pmx::transcribe_core::CampPlusDiarizationConfig;
using pmx::transcribe_core::WindowEmbedding;

// The smoke run clusters a few hundred windows instead.
std::size_t windows_for(long full) { return static_cast<std::size_t>(pmx::bench::scaled(full, full / 30)); }

const std::vector<WindowEmbedding>& recording(long windows) {
  const auto n = windows_for(windows);
  static std::map<std::size_t, std::vector<WindowEmbedding>> cache;
  auto& r = cache[n];
  if (r.empty()) r = pmx::test::synthetic_recording(n, 4, 2024, 192).windows;
  return r;
}

// Resets the high-water mark of resident memory (Linux 4.0 on).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double peak_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

void BM_ClusterEmbeddings(benchmark::State& state) {
  const auto& windows = recording(state.range(0));
  std::size_t speakers = 0;
  if (std::getenv("PMX_BENCH_DEBUG")) pmx::log::set_min_level(pmx::log::Level::Debug);
  reset_peak();
  for (auto _ : state) {
    const auto labels = pmx::transcribe_core::cluster_embeddings(windows, CampPlusDiarizationConfig{});
    speakers = pmx::transcribe_core::unique_labels(labels).size();
    benchmark::DoNotOptimize(labels.data());
  }
  state.counters["speakers"] = static_cast<double>(speakers);
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_ClusterEmbeddings)->Arg(3600)->Arg(18000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ClusterRealistic(benchmark::State& state) {
  const auto k = static_cast<std::size_t>(state.range(1));
  const auto n = std::max(windows_for(state.range(0)), k * 40);
  std::size_t speakers = 0;
  bool fallback = false;
  {
    const auto rec = pmx::test::realistic_recording(n, k, static_cast<std::uint32_t>(100 + k));
    const bool debug = std::getenv("PMX_BENCH_DEBUG") != nullptr;
    if (debug) pmx::log::set_min_level(pmx::log::Level::Debug);
    auto previous = pmx::log::set_sink([&](pmx::log::Level, std::string_view, std::string_view message) {
      if (message.find("spectral_clustering_failed") != std::string_view::npos) fallback = true;
      if (debug) std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    });
    reset_peak();
    for (auto _ : state) {
      const auto labels = pmx::transcribe_core::cluster_embeddings(rec.windows, CampPlusDiarizationConfig{});
      speakers = pmx::transcribe_core::unique_labels(labels).size();
      benchmark::DoNotOptimize(labels.data());
    }
    state.counters["peak_MiB"] = peak_mib();
    pmx::log::set_sink(std::move(previous));
  }
  state.counters["truth"] = static_cast<double>(k);
  state.counters["speakers"] = static_cast<double>(speakers);
  state.counters["fallback"] = fallback ? 1 : 0;
}
BENCHMARK(BM_ClusterRealistic)
    ->ArgsProduct({{3600, 18000}, benchmark::CreateDenseRange(2, 15, 1)})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_HierarchicalFallback(benchmark::State& state) {
  const auto& windows = recording(state.range(0));
  reset_peak();
  for (auto _ : state) {
    const auto labels = pmx::transcribe_core::ah_cluster_labels(windows, CampPlusDiarizationConfig{});
    benchmark::DoNotOptimize(labels.data());
  }
  state.counters["peak_MiB"] = peak_mib();
}
BENCHMARK(BM_HierarchicalFallback)->Arg(3600)->Arg(18000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_EigenpairsAgainstDense(benchmark::State& state) {
  using pmx::transcribe_core::EigenSolverPath;
  const auto rec = pmx::test::realistic_recording(windows_for(2000), 4, 7);
  const auto graph = pmx::transcribe_core::build_similarity_graph(rec.windows);
  const auto dense = pmx::transcribe_core::smallest_laplacian_eigenpairs(graph, 16, EigenSolverPath::Dense);
  double deviation = 0;
  for (auto _ : state) {
    const auto found = pmx::transcribe_core::smallest_laplacian_eigenpairs(graph, 16);
    if (!found || !dense) {
      state.SkipWithError("no eigenpairs");
      return;
    }
    for (std::size_t j = 0; j < 16; ++j)
      deviation = std::max(deviation, std::fabs(double(found->values[j]) - dense->values[j]) /
                                           std::max(std::fabs(double(dense->values[j])), 1.0));
  }
  state.counters["max_rel_dev"] = deviation;
}
BENCHMARK(BM_EigenpairsAgainstDense)->Unit(benchmark::kMillisecond)->Iterations(1);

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
