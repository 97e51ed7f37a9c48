// Each engine's intra-op thread count, chosen by measurement. The models are
// the test models with the layer sizes of the downloaded ones
// (bench/gen-sized-models.py), built once per thread count with
// onnx::override_intra_op_threads; "threads:0" is the runtime's default (one
// per core). Run it twice, on all cores and under `taskset -c 0,1`, and read
// the counts side by side: a count is only worth its threads where it wins
// on both.
//
//   BM_Detector     detect_segments over 10 minutes of talk (the detector's
//                   blocks of 20 frames, one network call each)
//   BM_Recogniser   SenseVoice on 12 pieces of 6 s (one minute of speech)
//   BM_Speaker      CAM++ embeddings and clustering of 2 minutes of talk
//
// Counters: "onnx_ms" is the time inside the runtime's Run calls of the run,
// "outside_ms" the rest (features, decoding, our own work) and
// "x_onnx" = whole run / onnx_ms, the engine against the runtime alone on the
// same inputs. "x_realtime" is seconds of audio per second of work.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>

#include "bench_support.hpp"
#include "common/log.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/onnx/session.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"
#include "transcribe_core/transcriber.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace {

using namespace pmx::transcribe_core;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const fs::path& model_dir() {
  static const fs::path dir = [] {
    pmx::log::set_sink([](pmx::log::Level, std::string_view, std::string_view) {});
    const fs::path out = fs::temp_directory_path() / ("pmx-threads-bench-" + std::to_string(::getpid()));
    const std::string command =
        "/usr/bin/python3 '" PMX_SOURCE_DIR "/bench/gen-sized-models.py' '" + out.string() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot generate the sized models");
    std::atexit([] { fs::remove_all(fs::temp_directory_path() / ("pmx-threads-bench-" + std::to_string(::getpid()))); });
    return out;
  }();
  return dir;
}

// The recogniser with every session at `threads` (0: each engine's own count).
const Transcriber& transcriber(int threads) {
  static std::map<int, Transcriber> built;
  if (auto found = built.find(threads); found != built.end()) return found->second;
  const fs::path& dir = model_dir();
  onnx::override_intra_op_threads(threads > 0 ? std::optional(threads) : std::nullopt);
  TranscriberBuilder builder(AsrEngineType::Kind::SenseVoice);
  builder
      .model_resolver(std::make_shared<StaticModelResolver>(
          VadModelPaths::from_dir(dir / "vad"), AsrModelPaths::from_dir(dir / "sensevoice"),
          PunctuationModelPaths::from_dir(dir / "punc"), dir / "speaker" / "campplus_cn.onnx"))
      .vad_engine_factory(std::make_shared<DefaultVadEngineFactory>())
      .asr_engine_factory(std::make_shared<DefaultAsrEngineFactory>())
      .punctuation_engine_factory(std::make_shared<DefaultPunctuationEngineFactory>())
      .speaker_diarization_engine_factory(std::make_shared<DefaultSpeakerDiarizationEngineFactory>())
      .speaker_diarization_enabled(true);
  auto made = builder.build();
  onnx::override_intra_op_threads(std::nullopt);
  if (!made) throw std::runtime_error(made.error().message);
  return built.emplace(threads, std::move(*made)).first->second;
}

// Noise bursts of 2.6 s between 0.6 s of digital silence: speech for the test detector.
AudioBuffer talk(double seconds) {
  const auto n = static_cast<std::size_t>(seconds * 16000);
  std::vector<float> out(n);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0F, 0.2F);
  for (std::size_t i = 0; i < n; ++i) out[i] = i % 51200 < 41600 ? noise(rng) : 0.0F;
  return AudioBuffer::create(std::move(out), 16000, 1).value();
}

// Runs `work` per iteration and fills the counters shared by all cases.
template <class Work>
void measure(benchmark::State& state, double audio_seconds, Work&& work) {
  std::chrono::nanoseconds spent{}, onnx{};
  for (auto _ : state) {
    const auto onnx_before = onnx::total_run_time();
    const auto started = Clock::now();
    if (!work()) return;
    spent += Clock::now() - started;
    onnx += onnx::total_run_time() - onnx_before;
  }
  const double runs = static_cast<double>(state.iterations());
  const double total_ms = static_cast<double>(spent.count()) / 1e6;
  const double onnx_ms = static_cast<double>(onnx.count()) / 1e6;
  state.counters["onnx_ms"] = onnx_ms / runs;
  state.counters["outside_ms"] = (total_ms - onnx_ms) / runs;
  state.counters["x_onnx"] = onnx_ms > 0 ? total_ms / onnx_ms : 0;
  state.counters["x_realtime"] = benchmark::Counter(audio_seconds * runs, benchmark::Counter::kIsRate);
}

void BM_Detector(benchmark::State& state) {
  const Transcriber& t = transcriber(static_cast<int>(state.range(0)));
  const double seconds = static_cast<double>(pmx::bench::scaled(600, 20));
  const AudioBuffer audio = talk(seconds);
  measure(state, seconds, [&] {
    auto ranges = t.vad_engine->detect_segments(audio);
    if (!ranges) state.SkipWithError(ranges.error().message.c_str());
    benchmark::DoNotOptimize(ranges);
    return ranges.has_value();
  });
}

void BM_Recogniser(benchmark::State& state) {
  const Transcriber& t = transcriber(static_cast<int>(state.range(0)));
  const AudioBuffer piece = talk(6.0);
  const int pieces = static_cast<int>(pmx::bench::scaled(12, 1));
  const TimedAsrEngine* timed = t.asr_engine->timed();
  measure(state, 6.0 * pieces, [&] {
    for (int i = 0; i < pieces; ++i) {
      auto tokens = timed->recognize_tokens(piece, pmx::TranscribeLanguage::Zh);
      if (!tokens) {
        state.SkipWithError(tokens.error().message.c_str());
        return false;
      }
      benchmark::DoNotOptimize(tokens);
    }
    return true;
  });
}

void BM_Speaker(benchmark::State& state) {
  const Transcriber& t = transcriber(static_cast<int>(state.range(0)));
  const double seconds = static_cast<double>(pmx::bench::scaled(120, 10));
  const AudioBuffer audio = talk(seconds);
  std::vector<TranscribeSegmentRange> ranges;
  for (std::uint64_t s = 0; s + 2600 <= static_cast<std::uint64_t>(seconds * 1000); s += 3200)
    ranges.push_back({s, s + 2600});
  measure(state, seconds, [&] {
    auto turns = t.speaker_engine->diarize(audio, ranges);
    if (!turns) state.SkipWithError(turns.error().message.c_str());
    benchmark::DoNotOptimize(turns);
    return turns.has_value();
  });
}

void thread_counts(benchmark::internal::Benchmark* b) {
  b->ArgName("threads");
  for (const int threads : {1, 2, 4, 0}) b->Arg(threads);
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_Detector)->Apply(thread_counts)->Repetitions(pmx::bench::smoke_run() ? 1 : 5);
BENCHMARK(BM_Recogniser)->Apply(thread_counts)->Repetitions(pmx::bench::smoke_run() ? 1 : 3);
BENCHMARK(BM_Speaker)->Apply(thread_counts)->Repetitions(pmx::bench::smoke_run() ? 1 : 3);

}  // namespace
