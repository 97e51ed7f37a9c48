// 44.1 kHz stereo to 16 kHz mono through convert_to_spec (channel mix, then
// the streaming resampler), single thread, on 10 minutes of audio.
// "x_realtime" is seconds of audio per second of work. BM_MixOnly is the
// channel mix alone, for the share of the conversion it takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "transcribe_core/audio/audio.hpp"

namespace {

using namespace pmx::transcribe_core;

constexpr std::uint32_t kRate = 44100;
constexpr double kSeconds = 600.0;

const AudioBuffer& ten_minutes_stereo() {
  static const AudioBuffer audio = [] {
    const auto frames = static_cast<std::size_t>(kSeconds * kRate);
    std::vector<float> out(frames * 2);
    std::mt19937 rng(11);
    std::normal_distribution<float> noise(0.0F, 0.05F);
    for (std::size_t i = 0; i < frames; ++i) {
      const float tone = 0.3F * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / kRate));
      out[2 * i] = tone + noise(rng);
      out[2 * i + 1] = tone - noise(rng);
    }
    return AudioBuffer::create(std::move(out), kRate, 2).value();
  }();
  return audio;
}

void set_rate(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Convert44kStereoTo16kMono(benchmark::State& state) {
  const auto& audio = ten_minutes_stereo();  // generated before timing
  for (auto _ : state) {
    auto converted = AudioPreprocessor::convert_to_spec(audio, kEngineAudioSpec).value();
    benchmark::DoNotOptimize(converted->samples().data());
  }
  set_rate(state);
}
BENCHMARK(BM_Convert44kStereoTo16kMono)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MixOnly(benchmark::State& state) {
  const auto& audio = ten_minutes_stereo();  // generated before timing
  for (auto _ : state) {
    auto converted = AudioPreprocessor::convert_to_spec(audio, {kRate, 1}).value();
    benchmark::DoNotOptimize(converted->samples().data());
  }
  set_rate(state);
}
BENCHMARK(BM_MixOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
