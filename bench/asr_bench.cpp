// Per-call cost of the recognition engines outside ONNX Runtime for a 10 s
// piece: features (filter bank, stacking, normalisation), input tensors and
// decoding, against the whole call on the synthetic test models (whose own
// inference is nearly free, so the whole call is mostly our overhead).
// BM_*Share runs the parts and the whole call in the same process and reports
// "outside_ort_share" = (features + tensors + decoding) / whole call.
// BM_*DecodeRealVocab decodes scores of a real model's size.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>

#include "transcribe_core/asr/paraformer_engine.hpp"
#include "transcribe_core/asr/sensevoice_engine.hpp"
#include "transcribe_core/model/tokens.hpp"

namespace {

using namespace pmx::transcribe_core;
using Clock = std::chrono::steady_clock;
using pmx::TranscribeLanguage;

constexpr std::size_t kRate = 16000;
constexpr std::size_t kSamples = 10 * kRate;

std::filesystem::path model_dir(const char* kind) { return std::filesystem::path(PMX_ASR_BENCH_MODELS) / kind; }

const AudioBuffer& ten_seconds() {
  static const AudioBuffer audio = [] {
    std::vector<float> out(kSamples);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0F, 0.1F);
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      out[i] = noise(rng) * static_cast<float>(0.5 + 0.5 * std::sin(2 * M_PI * 0.7 * t));
    }
    return AudioBuffer::create(std::move(out), kRate, 1).value();
  }();
  return audio;
}

const SenseVoiceEngine& sensevoice() {
  static const SenseVoiceEngine engine = SenseVoiceEngine::create(AsrModelPaths::from_dir(model_dir("sensevoice"))).value();
  return engine;
}

const ParaformerChineseEngine& paraformer() {
  static const ParaformerChineseEngine engine =
      ParaformerChineseEngine::create(AsrModelPaths::from_dir(model_dir("paraformer_zh"))).value();
  return engine;
}

// The front end as the engines build it (model configs: 80 bins, stacking 7/6).
FeatureMatrix features(float dither) {
  static const auto fbank0 = FbankExtractor::with_dither_and_window(16000.0F, 80, 0.0F, FbankWindowType::Hamming);
  static const auto fbank1 = FbankExtractor::with_dither_and_window(16000.0F, 80, 1.0F, FbankWindowType::Hamming);
  static const auto processor = FeatureProcessor::create(model_dir("sensevoice") / "am.mvn", 7, 6).value();
  auto raw = (dither == 0.0F ? fbank0 : fbank1).compute_owned(ten_seconds().samples()).value();
  return processor.process(std::move(raw));
}

void tensors(FeatureMatrix m, bool sensevoice_inputs) {
  const auto rows = static_cast<std::int64_t>(m.rows());
  const auto cols = static_cast<std::int64_t>(m.cols());
  onnx::Inputs inputs;
  (void)inputs.add_f32("speech", std::move(m).take_data(), {1, rows, cols});
  (void)inputs.add_i32("speech_lengths", {static_cast<std::int32_t>(rows)}, {1});
  if (sensevoice_inputs) {
    (void)inputs.add_i32("language", {3}, {1});
    (void)inputs.add_i32("textnorm", {14}, {1});
  }
  benchmark::DoNotOptimize(inputs.values().data());
}

struct Scores {
  std::vector<float> data;
  asr::Logits3View view;
};

Scores random_scores(std::size_t rows, std::size_t vocab) {
  Scores s{std::vector<float>(rows * vocab), {}};
  std::mt19937 rng(3);
  std::normal_distribution<float> d(0.0F, 1.0F);
  for (auto& v : s.data) v = d(rng);
  s.view = {s.data, {1, rows, vocab}};
  return s;
}

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

void BM_SenseVoiceWholeCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(sensevoice().recognize_tokens(ten_seconds(), TranscribeLanguage::Zh));
}
BENCHMARK(BM_SenseVoiceWholeCall)->Unit(benchmark::kMillisecond);

void BM_ParaformerWholeCall(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(paraformer().recognize(ten_seconds(), TranscribeLanguage::Zh));
}
BENCHMARK(BM_ParaformerWholeCall)->Unit(benchmark::kMillisecond);

// Parts and whole call alternately; counters are milliseconds per call.
void share(benchmark::State& state, bool is_sensevoice) {
  const auto tokens = load_tokens(model_dir(is_sensevoice ? "sensevoice" : "paraformer_zh") / "tokens.json").value();
  // The synthetic models answer [1, 8, 22] (SenseVoice) and [1, 5, 10] (Paraformer).
  const auto synthetic = random_scores(is_sensevoice ? 8 : 5, tokens.size());
  const TokenDecoder decoder(tokens, 1);
  double parts = 0;
  double whole = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    tensors(features(is_sensevoice ? 0.0F : 1.0F), is_sensevoice);
    if (is_sensevoice) {
      benchmark::DoNotOptimize(SenseVoiceEngine::collapse(SenseVoiceEngine::row_ids(synthetic.view, 8), tokens));
    } else {
      benchmark::DoNotOptimize(decoder.decode(synthetic.view, 5));
    }
    parts += ms_since(t0);
    t0 = Clock::now();
    if (is_sensevoice) {
      benchmark::DoNotOptimize(sensevoice().recognize_tokens(ten_seconds(), TranscribeLanguage::Zh));
    } else {
      benchmark::DoNotOptimize(paraformer().recognize(ten_seconds(), TranscribeLanguage::Zh));
    }
    whole += ms_since(t0);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["outside_ort_ms"] = parts / n;
  state.counters["whole_call_ms"] = whole / n;
  state.counters["outside_ort_share"] = parts / whole;
}
void BM_SenseVoiceShare(benchmark::State& state) { share(state, true); }
void BM_ParaformerShare(benchmark::State& state) { share(state, false); }
BENCHMARK(BM_SenseVoiceShare)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParaformerShare)->Unit(benchmark::kMillisecond);

void BM_SenseVoiceFeatures(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(features(0.0F));
}
BENCHMARK(BM_SenseVoiceFeatures)->Unit(benchmark::kMillisecond);

// 10 s is about 166 output rows; a SenseVoice vocabulary has about 25000 entries.
void BM_SenseVoiceDecodeRealVocab(benchmark::State& state) {
  const auto scores = random_scores(171, 25055);
  std::vector<std::string> vocab(25055, "x");
  for (auto _ : state)
    benchmark::DoNotOptimize(SenseVoiceEngine::collapse(SenseVoiceEngine::row_ids(scores.view, 171), vocab));
}
BENCHMARK(BM_SenseVoiceDecodeRealVocab)->Unit(benchmark::kMillisecond);

// About 40 tokens in 10 s of speech; a Paraformer vocabulary has about 8400 entries.
void BM_ParaformerDecodeRealVocab(benchmark::State& state) {
  const auto scores = random_scores(40, 8404);
  const TokenDecoder decoder(std::vector<std::string>(8404, "x"), 1);
  for (auto _ : state) benchmark::DoNotOptimize(decoder.decode(scores.view, 40));
}
BENCHMARK(BM_ParaformerDecodeRealVocab)->Unit(benchmark::kMillisecond);

}  // namespace
