// Feature front end on 10 minutes of 16 kHz audio: filter bank, frame
// stacking 7/6 and normalisation, single thread. "x_realtime" is seconds of
// audio per second of work. BM_PlainFbank is a straightforward version of the
// arithmetic (dense filter matrix, one real FFT call per frame, the signal
// prepared once as a whole as the extractor once did), run in the same process
// as the reference for the ratio; it is kept unchanged so that ratios of
// different versions of the extractor compare. BM_SpeakerFeatures is the
// speaker engine's front end (Povey filter bank and mean subtraction) on the
// same audio cut into its 1.5 s windows every 1 s; its x_realtime counts the
// windows' audio.
#include <benchmark/benchmark.h>
#include <kiss_fftr.h>

#include <cmath>
#include <random>

#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_processor.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"

namespace {

using namespace pmx::transcribe_core;

constexpr std::size_t kRate = 16000;
constexpr double kSeconds = 600.0;

// Noise shaped by a slow envelope: speech-like bursts and pauses.
const std::vector<float>& ten_minutes() {
  static const std::vector<float> audio = [] {
    std::vector<float> out(static_cast<std::size_t>(kSeconds * kRate));
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0F, 0.1F);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      out[i] = noise(rng) * static_cast<float>(0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t));
    }
    return out;
  }();
  return audio;
}

void set_rate(benchmark::State& state) {
  state.counters["x_realtime"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_FbankLfrCmvn(benchmark::State& state) {
  const auto fbank = FbankExtractor::with_dither_and_window(16000, 80, 0.0F, FbankWindowType::Hamming);
  const FeatureProcessor processor(std::vector<float>(560, -8.0F), std::vector<float>(560, 0.25F), 7, 6);
  (void)ten_minutes();
  for (auto _ : state) {
    auto features = fbank.compute_owned(ten_minutes()).value();
    auto stacked = processor.process(std::move(features));
    benchmark::DoNotOptimize(stacked.data().data());
  }
  set_rate(state);
}
BENCHMARK(BM_FbankLfrCmvn)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FbankFramesOnly(benchmark::State& state) {
  const auto fbank = FbankExtractor::with_dither_and_window(16000, 80, 0.0F, FbankWindowType::Hamming);
  (void)ten_minutes();
  for (auto _ : state) {
    auto features = fbank.compute_frames(ten_minutes());
    benchmark::DoNotOptimize(features.data().data());
  }
  set_rate(state);
}
BENCHMARK(BM_FbankFramesOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SpeakerFeatures(benchmark::State& state) {
  const auto engine =
      CampPlusSpeakerDiarizationEngine::from_paths(PMX_ASR_BENCH_MODELS "/speaker/campplus_cn.onnx").value();
  constexpr std::size_t kWindow = 24000, kHop = 16000;
  const auto& audio = ten_minutes();
  const std::size_t windows = (audio.size() - kWindow) / kHop + 1;
  std::vector<float> samples;
  for (auto _ : state) {
    for (std::size_t w = 0; w < windows; ++w) {
      const auto* first = audio.data() + w * kHop;
      samples.assign(first, first + kWindow);
      auto features = engine->speaker_features(std::move(samples)).value();
      benchmark::DoNotOptimize(features.data().data());
    }
  }
  state.counters["x_realtime"] = benchmark::Counter(
      static_cast<double>(windows * kWindow) / kRate * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpeakerFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainFbank(benchmark::State& state) {
  const auto fbank = FbankExtractor::with_dither_and_window(16000, 80, 0.0F, FbankWindowType::Hamming);
  // Dense filters: every filter over every bin.
  std::vector<float> dense(80 * 256, 0.0F);
  for (std::size_t m = 0; m < 80; ++m) {
    const auto& bank = fbank.mel_banks()[m];
    for (std::size_t j = 0; j < bank.weights.size(); ++j) dense[m * 256 + bank.start + j] = bank.weights[j];
  }
  const auto& window = fbank.window();
  kiss_fftr_cfg cfg = kiss_fftr_alloc(512, 0, nullptr, nullptr);
  (void)ten_minutes();
  for (auto _ : state) {
    std::vector<float> x(ten_minutes());
    float mean = 0;
    for (float& s : x) { s *= 32768.0F; mean += s; }
    mean /= static_cast<float>(x.size());
    for (float& s : x) s -= mean;
    for (std::size_t i = x.size() - 1; i >= 1; --i) x[i] -= 0.97F * x[i - 1];
    x[0] *= 0.03F;
    const std::size_t frames = (x.size() - 400) / 160 + 1;
    std::vector<float> out(frames * 80);
    std::vector<float> frame(512);
    std::vector<kiss_fft_cpx> spec(257);
    std::vector<float> power(256);
    for (std::size_t t = 0; t < frames; ++t) {
      std::fill(frame.begin(), frame.end(), 0.0F);
      for (std::size_t i = 0; i < 400; ++i) frame[i] = x[t * 160 + i] * window[i];
      kiss_fftr(cfg, frame.data(), spec.data());
      for (std::size_t k = 0; k < 256; ++k) power[k] = spec[k].r * spec[k].r + spec[k].i * spec[k].i;
      for (std::size_t m = 0; m < 80; ++m) {
        float sum = 0;
        for (std::size_t k = 0; k < 256; ++k) sum += dense[m * 256 + k] * power[k];
        out[t * 80 + m] = std::log(std::max(sum, 1e-10F));
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  kiss_fftr_free(cfg);
  set_rate(state);
}
BENCHMARK(BM_PlainFbank)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
