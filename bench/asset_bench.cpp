// Decompression of the largest embedded interface file, against copying the
// same number of bytes (the floor of any answer the scheme handler gives).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "shell/assets.hpp"
#include "shell/embedded_file.hpp"

namespace {

// The reference outlives the local `files`, so `web_assets()` has to return a view of lasting
// storage. It must not be empty either, because `max_element` would then return `end()`, which may
// not be dereferenced.
const pmx::shell::EmbeddedFile& largest() {
  const auto files = pmx::shell::generated::web_assets();
  return *std::max_element(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.size < b.size; });
}

void BM_DecompressLargestAsset(benchmark::State& state) {
  const auto& file = largest();
  for (auto _ : state) {
    auto bytes = pmx::shell::decompress(file);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetLabel(std::string(file.path));
  // Counted by `size`, as in the reference copy, so the two byte rates can be compared directly.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}
BENCHMARK(BM_DecompressLargestAsset)->Unit(benchmark::kMicrosecond);

void BM_ReferenceCopySameSize(benchmark::State& state) {
  const std::string source(largest().size, 'x');
  for (auto _ : state) {
    // Made anew in each iteration, so the reference pays for an allocation and a zero fill besides
    // the copy.
    std::string copy(source.size(), '\0');
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_ReferenceCopySameSize)->Unit(benchmark::kMicrosecond);

void BM_LookupEntryPage(benchmark::State& state) {
  // Built outside the loop, which leaves only `get()` in the timing.
  const pmx::shell::AssetTable table(pmx::shell::generated::web_assets());
  for (auto _ : state) benchmark::DoNotOptimize(table.get("/history/some-route"));
}
BENCHMARK(BM_LookupEntryPage)->Unit(benchmark::kMicrosecond);

}  // namespace
