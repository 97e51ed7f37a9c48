// Speech detection with the synthetic FSMN model on long recordings, fed as
// the pipeline feeds whole files (pieces of 960000 samples). The audio is made
// piece by piece, so the process's memory growth is the detector's own:
// "rss_growth_1h_MB" (first hour) and "rss_growth_MB" (all three hours) should
// be alike. "s_per_hour" is seconds of work per hour of audio.
// "x_realtime" is seconds of audio per second of work; BM_FrontEndOnly runs
// the detector's feature stream alone on the same audio as the reference.
//
// The model is generated with scripts/gen-test-models.py into a temporary
// directory (needs /usr/bin/python3 with python3-onnx).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace {

using namespace pmx::transcribe_core;
namespace fs = std::filesystem;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kPiece = VadEngine::kDetectPieceSamples;

const FsmnVadEngine& engine() {
  static const std::shared_ptr<FsmnVadEngine> loaded = [] {
    pmx::log::set_enabled(false);
    const fs::path dir = fs::temp_directory_path() / ("pmx-vad-bench-" + std::to_string(::getpid()));
    const std::string command = "/usr/bin/python3 '" PMX_SOURCE_DIR "/scripts/gen-test-models.py' '" + dir.string() +
                                "' vad=vad > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot generate the test detector model");
    auto made = FsmnVadEngine::create(VadModelPaths::from_dir(dir / "vad"));
    fs::remove_all(dir);
    if (!made) throw std::runtime_error(made.error());
    return *made;
  }();
  return *loaded;
}

// Noise bursts of 7 s between 3 s of digital silence: a talk with pauses.
void fill_piece(std::vector<float>& piece, std::uint64_t first_sample, std::uint32_t& seed) {
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const std::uint64_t t = (first_sample + i) % (10 * kRate);
    seed = seed * 1664525U + 1013904223U;
    const float noise = static_cast<float>(static_cast<std::int32_t>(seed)) / 2147483648.0F;
    piece[i] = t < 7 * kRate ? 0.2F * noise : 0.0F;
  }
}

std::size_t rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

// Feeds state.range(0) minutes; reports the memory growth over the first
// hour and over the whole run, and the seconds of work per hour of audio.
template <class Feed>
void run_minutes(benchmark::State& state, Feed&& feed) {
  const std::uint64_t total = static_cast<std::uint64_t>(state.range(0)) * 60 * kRate;
  const std::uint64_t hour = 3600 * kRate;
  std::vector<float> piece(kPiece);
  std::size_t growth_first_hour = 0;
  std::size_t growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before = rss_kib();
    state.ResumeTiming();
    std::uint32_t seed = 1;
    for (std::uint64_t done = 0; done < total; done += kPiece) {
      // Making the audio and reading the memory are not the detector's time.
      state.PauseTiming();
      const std::size_t now = rss_kib();
      growth = std::max(growth, now > before ? now - before : 0);
      if (done <= hour) growth_first_hour = growth;
      piece.resize(std::min<std::uint64_t>(kPiece, total - done));
      fill_piece(piece, done, seed);
      state.ResumeTiming();
      feed(piece, done + piece.size() == total);
    }
  }
  const double seconds = static_cast<double>(total) / kRate * static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(seconds, benchmark::Counter::kIsRate);
  state.counters["s_per_hour"] = benchmark::Counter(seconds / 3600.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["rss_growth_1h_MB"] = static_cast<double>(growth_first_hour) / 1024.0;
  state.counters["rss_growth_MB"] = static_cast<double>(growth) / 1024.0;
}

void BM_DetectSpeech(benchmark::State& state) {
  const FsmnVadEngine& vad = engine();
  std::unique_ptr<VadStream> stream;
  std::size_t ranges = 0;
  run_minutes(state, [&](const std::vector<float>& piece, bool last) {
    if (!stream) stream = vad.stream().value();
    ranges += stream->push(piece).value().size();
    if (last) {
      ranges += stream->finish().value().size();
      stream.reset();
    }
  });
  state.counters["ranges"] = static_cast<double>(ranges) / static_cast<double>(state.iterations());
}
// One three-hour stream: time per hour, and memory after one hour and after three.
BENCHMARK(BM_DetectSpeech)->ArgName("minutes")->Arg(pmx::bench::scaled(180, 2))->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_FrontEndOnly(benchmark::State& state) {
  const FsmnVadModel& model = *engine().model();
  FeatureStream features;
  run_minutes(state, [&](const std::vector<float>& piece, bool last) {
    benchmark::DoNotOptimize(features.push(model.extractor(), model.processor(), piece, false).features.rows());
    if (last) {
      benchmark::DoNotOptimize(features.push(model.extractor(), model.processor(), {}, true).features.rows());
      features = FeatureStream();
    }
  });
}
BENCHMARK(BM_FrontEndOnly)->ArgName("minutes")->Arg(pmx::bench::scaled(60, 1))->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
