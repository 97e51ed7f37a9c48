// Model verification: hashing a file in the page cache against `sha256sum`
// and `openssl dgst -sha256` over the same file in the same run, and the model
// state with every directory verified and cached.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>

#include "bench_support.hpp"
#include "model/catalog.hpp"
#include "model/model_service.hpp"
#include "model/verification.hpp"
#include "settings/settings_manager.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

fs::path scratch(const char* name) {
  auto dir = fs::temp_directory_path() / (std::string("pmx-model-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

double seconds_of(const std::function<void()>& work) {
  const auto start = Clock::now();
  work();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void run_tool(const std::string& command) {
  if (std::system((command + " >/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void BM_HashAgainstTools(benchmark::State& state) {
  const std::size_t bytes = static_cast<std::size_t>(pmx::bench::scaled(1L << 30, 16L << 20));
  const fs::path dir = scratch("hash");
  const fs::path file = dir / "weights.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 random(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::size_t written = 0; written < bytes; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  (void)pmx::model::sha256_file(file);  // warm the page cache
  double ours = 0, sha256sum = 0, openssl = 0;
  for (auto _ : state) {
    ours += seconds_of([&] { benchmark::DoNotOptimize(pmx::model::sha256_file(file)); });
    sha256sum += seconds_of([&] { run_tool("sha256sum '" + file.string() + "'"); });
    openssl += seconds_of([&] { run_tool("openssl dgst -sha256 '" + file.string() + "'"); });
  }
  const double n = static_cast<double>(state.iterations());
  const double mb = static_cast<double>(bytes) / 1e6;
  state.counters["ours_MBps"] = mb * n / ours;
  state.counters["sha256sum_MBps"] = mb * n / sha256sum;
  state.counters["openssl_MBps"] = mb * n / openssl;
  state.counters["x_sha256sum"] = sha256sum / ours;  // target at least 2
  state.counters["x_openssl"] = openssl / ours;      // target at least 0.9
  fs::remove_all(dir);
}
BENCHMARK(BM_HashAgainstTools)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Every catalogue directory present and verified; each call costs status
// reads and one open per file (target under 5 ms).
void BM_ModelStateAllVerified(benchmark::State& state) {
  const fs::path dir = scratch("state");
  const fs::path root = dir / "models";
  auto catalog = pmx::model::Catalog::with_test_files(pmx::model::HubConfig::build_defaults(), PMX_TEST_CATALOG);
  if (!catalog) {
    state.SkipWithError("no test catalogue");
    return;
  }
  for (const auto& model : catalog->models()) {
    fs::create_directories(root / model.id);
    for (const auto& file : model.files)
      fs::copy_file(fs::path(PMX_TEST_CATALOG_FILES) / model.id / file.name, root / model.id / file.name);
  }
  pmx::settings::AppSettings app;
  app.model.model_root = root;
  app.model.default_asr_model_id = "sensevoice-small";
  auto settings = std::make_shared<pmx::settings::SettingsManager>(dir / "settings.json", app);
  auto service = pmx::model::ModelService::create(settings, std::nullopt,
                                                  std::make_shared<const pmx::model::Catalog>(std::move(*catalog)));
  if (!service || !(*service)->state()) {
    state.SkipWithError("state failed");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize((*service)->state());
  fs::remove_all(dir);
}
BENCHMARK(BM_ModelStateAllVerified)->Unit(benchmark::kMicrosecond);

}  // namespace
