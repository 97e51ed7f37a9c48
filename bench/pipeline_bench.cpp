// The whole-file pipeline on 10 minutes of audio, single thread.
//
// BM_PipelineScriptedEngines*: engines that answer at once (ranges, tokens and
// speaker turns made up in proportion to the audio), so the time is the
// pipeline's own: conversion, slicing, cutting to the engine limit, alignment,
// line splitting and the text filter.
//
// BM_PipelineSyntheticModels: the detector, SenseVoice and punctuation test
// models (scripts/gen-test-models.py, generated into a temporary directory at
// start) on bursts of noise between pauses, built by TranscriberBuilder. The
// engines are wrapped in timers: "engines_ms" is the time inside the engines
// (features, ONNX Runtime, decoding) per run and "pipeline_ms" the rest, an
// upper bound of the pipeline's own overhead on top of inference.
//
// BM_PipelineSyntheticModelsWithSpeakers: the same with the speaker test model
// (CAM++ layout) on one hour of audio, clustering included. "onnx_ms" is the
// time inside the runtime's Run calls (all sessions), "outside_onnx_pct" the
// share of the whole run spent anywhere else (features, decoding, clustering,
// the pipeline), "outside_ms" that time. The tiny models cost almost nothing
// to run, so with them the share says how little inference there is.
//
// BM_PipelineSizedModelsWithSpeakers: the same models carrying the inference
// cost of the real ones (bench/gen-sized-models.py: their layer sizes, random
// weights, the tiny models' answers), so "outside_onnx_pct" is the share our
// own work takes beside realistic inference, and "x_onnx" the whole run
// against the runtime's Run calls alone (target: within 1.1). Each engine
// keeps its own thread count for the runtime, as in the program.
// BM_PipelineSizedModelsWithSpeakersSpooled: the same on 10 minutes read
// from a spool on disk a window at a time, as a task reads its decoded file.
//
// BM_PipelineScriptedEnginesFastBins: the scripted pipeline with speakers,
// run after run in one process, alternately with glibc's fast bins on (its
// default) and off, as the program starts (command/allocator.hpp); the
// mapping and trimming thresholds are the program's in both. "x_fast_bins_on"
// is the program's time against fast bins on. The thresholds themselves
// cannot be compared so: once set, glibc's own adjustment of them stays off
// for the process, so glibc's default of them needs a run of its own.
//
// "x_realtime" is seconds of audio per second of work.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "bench_support.hpp"
#include "command/allocator.hpp"
#include "common/log.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/onnx/session.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"
#include "transcribe_core/transcriber.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace {

using namespace pmx::transcribe_core;

constexpr double kSeconds = 600.0;

AudioBuffer noise(std::uint32_t rate, std::uint16_t channels) {
  const auto frames = static_cast<std::size_t>(kSeconds * rate);
  std::vector<float> out(frames * channels);
  std::mt19937 rng(7);
  std::normal_distribution<float> n(0.0F, 0.1F);
  for (float& s : out) s = n(rng);
  return AudioBuffer::create(std::move(out), rate, channels).value();
}

// 2.6 s of speech every 3.2 s, neighbours overlapping by 100 ms now and then.
struct ScriptedVad : VadEngine {
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  std::expected<std::unique_ptr<VadStream>, TranscribeCoreError> stream() const override {
    return std::unexpected(TranscribeCoreError::from("unused"));
  }
  SpeechRanges detect_segments_with_progress(const AudioBuffer& audio, CoreProgressReporter& reporter) const override {
    std::vector<SpeechRange> ranges;
    const std::uint64_t end = audio.duration_ms();
    for (std::uint64_t s = 0, i = 0; s + 2600 <= end; s += 3200, ++i)
      ranges.push_back({s, s + (i % 5 == 4 ? 3300 : 2600)});
    const std::size_t n = audio.samples().size();
    if (auto r = reporter.report({n, n, CoreProgressStage::DetectingSpeech}); !r) return std::unexpected(r.error());
    return ranges;
  }
};

// One token per 180 ms: ideographs, a clause mark every 9, a full stop every 23.
struct ScriptedTimedAsr : TimedAsrEngine {
  AsrEngineType engine_type() const override { return AsrEngineType::Kind::SenseVoice; }
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  std::optional<std::size_t> max_input_samples() const override { return 400000; }
  std::expected<std::string, TranscribeCoreError> recognize(const AudioBuffer&, pmx::TranscribeLanguage) const override {
    return "";
  }
  std::expected<std::vector<TimedToken>, TranscribeCoreError> recognize_tokens(
      const AudioBuffer& audio, pmx::TranscribeLanguage) const override {
    static const char* const kWords[] = {"我", "们", "今", "天", "讨", "论", "一", "下", "项", "目"};
    std::vector<TimedToken> tokens;
    const std::uint64_t ms = audio.duration_ms();
    for (std::uint64_t t = 0, i = 0; t < ms; t += 180, ++i) {
      const char* text = i % 23 == 22 ? "。" : (i % 9 == 8 ? "，" : kWords[i % 10]);
      tokens.push_back({text, t});
    }
    return tokens;
  }
};

// A new speaker turn every 7 s, alternating between two voices.
struct ScriptedSpeaker : SpeakerDiarizationEngine {
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  SpeakerSegments diarize_with_progress(const AudioBuffer& audio, std::span<const TranscribeSegmentRange>,
                                        CoreProgressReporter&) const override {
    std::vector<SpeakerSegment> turns;
    const std::uint64_t end = audio.duration_ms();
    for (std::uint64_t s = 0, i = 0; s < end; s += 7000, ++i) turns.push_back({s, std::min(s + 7000, end), i % 2});
    return turns;
  }
};

void run_pipeline(benchmark::State& state, const AudioBuffer& audio, bool speakers) {
  // Lines are still formatted, as in the program, but go nowhere.
  pmx::log::set_sink([](pmx::log::Level, std::string_view, std::string_view) {});
  Transcriber transcriber{std::make_shared<ScriptedVad>(), std::make_shared<ScriptedTimedAsr>(),
                          std::make_shared<NoopPunctuationEngine>(),
                          speakers ? std::make_shared<ScriptedSpeaker>() : nullptr, {}};
  const TranscribeOptions options;
  std::size_t segments = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AudioBuffer copy = audio;  // the pipeline takes its audio by value
    state.ResumeTiming();
    auto result = transcriber.transcribe_with_options_and_progress(std::move(copy), options, noop_progress_reporter());
    if (!result) {
      state.SkipWithError(result.error().message.c_str());
      return;
    }
    segments = result->segments.size();
    benchmark::DoNotOptimize(result->text.data());
  }
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PipelineScriptedEngines16kMono(benchmark::State& state) {
  static const AudioBuffer audio = noise(16000, 1);
  run_pipeline(state, audio, false);
}
BENCHMARK(BM_PipelineScriptedEngines16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelineScriptedEnginesWithSpeakers(benchmark::State& state) {
  static const AudioBuffer audio = noise(16000, 1);
  run_pipeline(state, audio, true);
}
BENCHMARK(BM_PipelineScriptedEnginesWithSpeakers)->Unit(benchmark::kMillisecond)->UseRealTime();

// Conversion for the detector and for every slice is the pipeline's too.
void BM_PipelineScriptedEngines44kStereo(benchmark::State& state) {
  static const AudioBuffer audio = noise(44100, 2);
  run_pipeline(state, audio, false);
}
BENCHMARK(BM_PipelineScriptedEngines44kStereo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PipelineScriptedEnginesFastBins(benchmark::State& state) {
  static const AudioBuffer audio = noise(16000, 1);
  pmx::log::set_sink([](pmx::log::Level, std::string_view, std::string_view) {});
  Transcriber transcriber{std::make_shared<ScriptedVad>(), std::make_shared<ScriptedTimedAsr>(),
                          std::make_shared<NoopPunctuationEngine>(), std::make_shared<ScriptedSpeaker>(), {}};
  const TranscribeOptions options;
  std::chrono::nanoseconds spent[2]{};  // fast bins on, off
  const auto once = [&](int off) {
    pmx::command::keep_large_blocks_out_of_arenas();
    // glibc's default fast bin limit on a 64-bit machine.
    if (off == 0) ::mallopt(M_MXFAST, 64 * static_cast<int>(sizeof(std::size_t)) / 4);
    AudioBuffer copy = audio;
    const auto started = std::chrono::steady_clock::now();
    auto result = transcriber.transcribe_with_options_and_progress(std::move(copy), options, noop_progress_reporter());
    spent[off] += std::chrono::steady_clock::now() - started;
    if (result) benchmark::DoNotOptimize(result->text.data());
    return result.has_value();
  };
  int round = 0;
  for (auto _ : state) {
    // Each order in turn, so neither setting always runs on the other's leftovers.
    const int first = round++ % 2;
    if (!once(first) || !once(1 - first)) {
      state.SkipWithError("the pipeline failed");
      break;
    }
  }
  pmx::command::keep_large_blocks_out_of_arenas();
  const double runs = static_cast<double>(state.iterations());
  const double on_ms = static_cast<double>(spent[0].count()) / 1e6 / runs;
  const double off_ms = static_cast<double>(spent[1].count()) / 1e6 / runs;
  state.counters["fast_bins_on_ms"] = on_ms;
  state.counters["fast_bins_off_ms"] = off_ms;
  state.counters["x_fast_bins_on"] = on_ms > 0 ? off_ms / on_ms : 0;
}
BENCHMARK(BM_PipelineScriptedEnginesFastBins)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(pmx::bench::smoke_run() ? 0.01 : 2.0);

// --- Synthetic models -------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct EngineClock {
  mutable std::atomic<std::int64_t> ns{0};
  template <class F>
  auto time(F&& f) const {
    const auto started = Clock::now();
    auto result = f();
    ns += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count();
    return result;
  }
};

struct TimedVad : VadEngine {
  std::shared_ptr<const VadEngine> inner;
  EngineClock* clock;
  TimedVad(std::shared_ptr<const VadEngine> engine, EngineClock* c) : inner(std::move(engine)), clock(c) {}
  AudioSpec input_spec() const override { return inner->input_spec(); }
  std::expected<std::unique_ptr<VadStream>, TranscribeCoreError> stream() const override { return inner->stream(); }
  SpeechRanges detect_segments_with_progress(const AudioBuffer& audio, CoreProgressReporter& reporter) const override {
    return clock->time([&] { return inner->detect_segments_with_progress(audio, reporter); });
  }
};

struct TimedAsr : TimedAsrEngine {
  std::shared_ptr<const AsrEngine> inner;
  EngineClock* clock;
  TimedAsr(std::shared_ptr<const AsrEngine> engine, EngineClock* c) : inner(std::move(engine)), clock(c) {}
  AsrEngineType engine_type() const override { return inner->engine_type(); }
  AudioSpec input_spec() const override { return inner->input_spec(); }
  std::optional<std::size_t> max_input_samples() const override { return inner->max_input_samples(); }
  std::expected<std::string, TranscribeCoreError> recognize(const AudioBuffer& audio,
                                                            pmx::TranscribeLanguage language) const override {
    return clock->time([&] { return inner->recognize(audio, language); });
  }
  std::expected<std::vector<TimedToken>, TranscribeCoreError> recognize_tokens(
      const AudioBuffer& audio, pmx::TranscribeLanguage language) const override {
    return clock->time([&] { return inner->timed()->recognize_tokens(audio, language); });
  }
};

// The tiny test models, or with `sized` the same models carrying the inference
// cost of the real ones (bench/gen-sized-models.py).
Transcriber build_synthetic(bool speakers, bool sized = false) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("pmx-pipeline-bench-" + std::to_string(::getpid()) +
                                                    (speakers ? "-speakers" : "") + (sized ? "-sized" : ""));
  const std::string command =
      sized ? "/usr/bin/python3 '" PMX_SOURCE_DIR "/bench/gen-sized-models.py' '" + dir.string() + "' > /dev/null"
            : "/usr/bin/python3 '" PMX_SOURCE_DIR "/scripts/gen-test-models.py' '" + dir.string() +
                  "' vad sensevoice punc" + (speakers ? " speaker" : "") + " > /dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("cannot generate the test models");
  std::optional<fs::path> speaker;
  if (speakers) speaker = dir / "speaker" / "campplus_cn.onnx";
  TranscriberBuilder builder(AsrEngineType::Kind::SenseVoice);
  builder
      .model_resolver(std::make_shared<StaticModelResolver>(
          VadModelPaths::from_dir(dir / "vad"), AsrModelPaths::from_dir(dir / "sensevoice"),
          PunctuationModelPaths::from_dir(dir / "punc"), speaker))
      .vad_engine_factory(std::make_shared<DefaultVadEngineFactory>())
      .asr_engine_factory(std::make_shared<DefaultAsrEngineFactory>())
      .punctuation_engine_factory(std::make_shared<DefaultPunctuationEngineFactory>());
  if (speakers)
    builder.speaker_diarization_engine_factory(std::make_shared<DefaultSpeakerDiarizationEngineFactory>())
        .speaker_diarization_enabled(true);
  auto made = builder.build();
  fs::remove_all(dir);
  if (!made) throw std::runtime_error(made.error().message);
  return *made;
}

const Transcriber& synthetic_transcriber() {
  static const Transcriber built = build_synthetic(false);
  return built;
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

// One run as the program makes it: the caller moves its decoded audio in, so
// the copy each run needs here is made outside the timed part.
bool transcribe_once(benchmark::State& state, const Transcriber& transcriber, const AudioBuffer& audio,
                     const TranscribeOptions& options, std::size_t& segments, std::chrono::nanoseconds& spent) {
  state.PauseTiming();
  AudioBuffer copy = audio;
  state.ResumeTiming();
  const auto started = Clock::now();
  auto result = transcriber.transcribe_with_options_and_progress(std::move(copy), options, noop_progress_reporter());
  spent += Clock::now() - started;
  if (!result) {
    state.SkipWithError(result.error().message.c_str());
    return false;
  }
  segments = result->segments.size();
  return true;
}

void BM_PipelineSyntheticModels(benchmark::State& state) {
  pmx::log::set_sink([](pmx::log::Level, std::string_view, std::string_view) {});
  const double seconds = static_cast<double>(pmx::bench::scaled(600, 20));
  static EngineClock vad_clock, asr_clock;
  const Transcriber& base = synthetic_transcriber();
  Transcriber transcriber = base;
  transcriber.vad_engine = std::make_shared<TimedVad>(base.vad_engine, &vad_clock);
  transcriber.asr_engine = std::make_shared<TimedAsr>(base.asr_engine, &asr_clock);
  const AudioBuffer audio = talk(seconds);
  const TranscribeOptions options;
  vad_clock.ns = 0;
  asr_clock.ns = 0;
  std::size_t segments = 0;
  std::chrono::nanoseconds spent{};
  for (auto _ : state) {
    if (!transcribe_once(state, transcriber, audio, options, segments, spent)) return;
  }
  const double runs = static_cast<double>(state.iterations());
  const double total_ms = static_cast<double>(spent.count()) / 1e6;
  const double engines_ms = static_cast<double>(vad_clock.ns + asr_clock.ns) / 1e6;
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["vad_ms"] = static_cast<double>(vad_clock.ns) / 1e6 / runs;
  state.counters["asr_ms"] = static_cast<double>(asr_clock.ns) / 1e6 / runs;
  state.counters["engines_ms"] = engines_ms / runs;
  state.counters["pipeline_ms"] = (total_ms - engines_ms) / runs;
  state.counters["x_realtime"] =
      benchmark::Counter(seconds * runs, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PipelineSyntheticModels)->Unit(benchmark::kMillisecond)->UseRealTime();

// With `spooled`, the audio is read from a spool on disk as a task reads its
// decoded file (written outside the timed part).
void speakers_run(benchmark::State& state, const Transcriber& transcriber, double seconds, bool spooled = false) {
  pmx::log::set_sink([](pmx::log::Level, std::string_view, std::string_view) {});
  if (!transcriber.speaker_engine) {
    state.SkipWithError("no speaker engine");
    return;
  }
  const AudioBuffer audio = talk(seconds);
  const TranscribeOptions options;
  std::size_t segments = 0;
  std::optional<AudioSpool> spool;
  if (spooled) {
    spool.emplace(audio.spec(), std::filesystem::path());
    spool->append(audio.samples());
  }
  const auto onnx_before = onnx::total_run_time();
  std::chrono::nanoseconds spent{};
  for (auto _ : state) {
    if (spool) {
      const auto started = Clock::now();
      auto result = transcriber.transcribe_source_with_options_and_progress(*spool, options, noop_progress_reporter());
      spent += Clock::now() - started;
      if (!result) {
        state.SkipWithError(result.error().message.c_str());
        return;
      }
      segments = result->segments.size();
    } else if (!transcribe_once(state, transcriber, audio, options, segments, spent)) {
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const double total_ms = static_cast<double>(spent.count()) / 1e6;
  const double onnx_ms = static_cast<double>((onnx::total_run_time() - onnx_before).count()) / 1e6;
  state.counters["segments"] = static_cast<double>(segments);
  state.counters["onnx_ms"] = onnx_ms / runs;
  state.counters["outside_ms"] = (total_ms - onnx_ms) / runs;
  state.counters["outside_onnx_pct"] = 100.0 * (total_ms - onnx_ms) / total_ms;
  state.counters["x_onnx"] = onnx_ms > 0 ? total_ms / onnx_ms : 0;  // the run against the runtime alone
  state.counters["x_realtime"] = benchmark::Counter(seconds * runs, benchmark::Counter::kIsRate);
}

// The tiny models: inference costs almost nothing, so this shows our own
// time per hour of audio rather than a share a real model would see.
void BM_PipelineSyntheticModelsWithSpeakers(benchmark::State& state) {
  static const Transcriber transcriber = build_synthetic(true);
  speakers_run(state, transcriber, static_cast<double>(pmx::bench::scaled(3600, 20)));
}
BENCHMARK(BM_PipelineSyntheticModelsWithSpeakers)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The same models with the real models' layer sizes: the share of our own
// time beside realistic inference. Minutes of audio as the argument.
const Transcriber& sized_transcriber() {
  static const Transcriber transcriber = build_synthetic(true, true);
  return transcriber;
}
void BM_PipelineSizedModelsWithSpeakers(benchmark::State& state) {
  speakers_run(state, sized_transcriber(), static_cast<double>(state.range(0)) * 60.0);
}
BENCHMARK(BM_PipelineSizedModelsWithSpeakers)
    ->ArgName("minutes")
    ->Apply([](benchmark::internal::Benchmark* b) {
      if (pmx::bench::smoke_run()) {
        b->Arg(1);
      } else {
        b->Arg(10)->Arg(60);
      }
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// The same as a task runs it: read a window at a time from the spool.
void BM_PipelineSizedModelsWithSpeakersSpooled(benchmark::State& state) {
  speakers_run(state, sized_transcriber(), static_cast<double>(state.range(0)) * 60.0, true);
}
BENCHMARK(BM_PipelineSizedModelsWithSpeakersSpooled)
    ->ArgName("minutes")
    ->Arg(pmx::bench::smoke_run() ? 1 : 10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
