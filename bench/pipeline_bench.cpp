// The whole-file pipeline on 10 minutes of audio, single thread.
//
// BM_PipelineScriptedEngines*: engines that answer at once (ranges, tokens and
// speaker turns made up in proportion to the audio), so the time is the
// pipeline's own: conversion, slicing, cutting to the engine limit, alignment,
// line splitting and the text filter.
//
// "x_realtime" is seconds of audio per second of work.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "common/log.hpp"
#include "transcribe_core/transcriber.hpp"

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

}  // namespace
