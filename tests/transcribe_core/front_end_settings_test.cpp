// Every engine's front-end settings (sample scale, dither, window), pinned by
// the features each engine feeds its model against numpy's computation of
// those settings (features/fbank_reference.py). Digital silence inside the
// recording shows the dither (the floor or noise) and the window shows
// everywhere. Each row fails when its engine's setting is changed.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "transcribe_core/asr/paraformer_contextual_engine.hpp"
#include "transcribe_core/asr/paraformer_engine.hpp"
#include "transcribe_core/asr/sensevoice_engine.hpp"
#include "transcribe_core/speaker_diarization/campplus.hpp"
#include "transcribe_core/support/real_data.hpp"
#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace pmx::transcribe_core {
namespace {

namespace fs = std::filesystem;

FeatureMatrix reference(const std::string& file) { return test::read_f32_matrix(test::fbank_reference_dir() / file); }

template <typename T, typename E>
T made(std::expected<T, E> result) {
  if (!result) {
    if constexpr (std::is_same_v<E, std::string>) throw std::runtime_error(result.error());
    else throw std::runtime_error(result.error().message);
  }
  return std::move(*result);
}

// A copy of the generated detector with the dither its configuration names.
fs::path detector_with_dither(const std::string& dither) {
  const auto dir = fs::path(::testing::TempDir()) / "front_end_settings" / ("vad_dither_" + dither);
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  fs::copy(test::models_dir() / "vad", dir, fs::copy_options::recursive);
  auto text = test::read_bytes(dir / "config.yaml");
  const std::string from = "dither: 0.0";
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("no dither in the detector's config.yaml");
  text.replace(at, from.size(), "dither: " + dither);
  std::ofstream(dir / "config.yaml", std::ios::binary | std::ios::trunc) << text;
  return dir;
}

// Speaker features window by window (1.5 s every 1 s), rows stacked.
FeatureMatrix speaker_windows(const CampPlusSpeakerDiarizationEngine& engine, const std::vector<float>& samples) {
  std::vector<float> rows;
  std::size_t count = 0;
  for (std::size_t start = 0; start + 24000 <= samples.size(); start += 16000) {
    const auto first = samples.begin() + static_cast<std::ptrdiff_t>(start);
    const auto features = made(engine.speaker_features(std::vector<float>(first, first + 24000)));
    rows.insert(rows.end(), features.data().begin(), features.data().end());
    count += features.rows();
  }
  return FeatureMatrix(count, 80, std::move(rows));
}

// Each bin's mean over the frames: the level of dithered silence.
FeatureMatrix bin_means(const FeatureMatrix& features) {
  std::vector<float> means(features.cols(), 0.0F);
  for (std::size_t c = 0; c < features.cols(); ++c) {
    double sum = 0;
    for (std::size_t r = 0; r < features.rows(); ++r) sum += features.at(r, c);
    means[c] = static_cast<float>(sum / static_cast<double>(features.rows()));
  }
  return FeatureMatrix(1, features.cols(), std::move(means));
}

TEST(FrontEndSettingsTest, EveryEngineFeedsItsModelTheFeaturesOfItsSettings) {
  const auto recording = test::real_recording_with_silence();
  const auto models = test::models_dir();
  // Recognisers and the detector: 16-bit units, Hamming window, no dither
  // (the recognisers whatever their config.yaml says: the generated ones name
  // dither 1.0; the real detector's names 0.0). The speaker model: samples in
  // [-1, 1], Povey window, no dither. The detector with a dither of 1.0
  // configured: dithered silence at numpy's level for that dither (its mean
  // over 398 frames, within a few standard errors).
  struct Row {
    std::string engine;
    std::function<FeatureMatrix()> ours;
    std::string reference;
    float max_diff;
    double mean_diff;
  };
  const std::vector<Row> rows{
      {"SenseVoice (dither 0, Hamming)",
       [&] { return made(made(SenseVoiceEngine::create(AsrModelPaths::from_dir(models / "sensevoice"))).fbank().compute_owned(recording)); },
       "fbank_hamming.f32", 2e-3F, 1e-5},
      {"Paraformer zh (dither 0, Hamming)",
       [&] {
         return made(made(ParaformerChineseEngine::create(AsrModelPaths::from_dir(models / "paraformer_zh")))
                         .front_end().fbank.compute_owned(recording));
       },
       "fbank_hamming.f32", 2e-3F, 1e-5},
      {"Paraformer en (dither 0, Hamming)",
       [&] {
         return made(made(ParaformerEnglishEngine::create(AsrModelPaths::from_dir(models / "paraformer_en")))
                         .front_end().fbank.compute_owned(recording));
       },
       "fbank_hamming.f32", 2e-3F, 1e-5},
      {"hot-word Paraformer (dither 0, Hamming)",
       [&] {
         return made(made(ParaformerContextualEngine::create(
                              AsrModelPaths::contextual_paraformer_from_dir(models / "paraformer_contextual")))
                         .front_end().fbank.compute_owned(recording));
       },
       "fbank_hamming.f32", 2e-3F, 1e-5},
      {"CAM++ (samples in [-1, 1], dither 0, Povey)",
       [&] {
         const auto engine = made(CampPlusSpeakerDiarizationEngine::from_paths(models / "speaker" / "campplus_cn.onnx"));
         return speaker_windows(*engine, reference("speaker_silence_input.f32").data());
       },
       "speaker_silence.f32", 1e-3F, 1e-5},
      {"detector configured with dither 0.0 (the real one)",
       [&] {
         const auto engine = made(FsmnVadEngine::create(VadModelPaths::from_dir(test::real_models_dir() / "fsmn-vad-int8")));
         return engine->model()->extractor().compute_frames(recording);
       },
       "fbank_hamming.f32", 2e-3F, 1e-5},
      {"detector configured with dither 1.0",
       [&] {
         const auto engine = made(FsmnVadEngine::create(VadModelPaths::from_dir(detector_with_dither("1.0"))));
         return bin_means(engine->model()->extractor().compute_frames(std::vector<float>(64000, 0.0F)));
       },
       "dither_silence.f32", 0.4F, 0.06},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.engine);
    const auto ours = row.ours();
    const auto ref = reference(row.reference);
    ASSERT_EQ(ours.rows(), ref.rows());
    ASSERT_EQ(ours.cols(), ref.cols());
    float worst = 0;
    double sum = 0;
    for (std::size_t i = 0; i < ref.data().size(); ++i) {
      const float diff = std::abs(ours.data()[i] - ref.data()[i]);
      worst = std::max(worst, diff);
      sum += diff;
    }
    EXPECT_LT(worst, row.max_diff);
    EXPECT_LT(sum / static_cast<double>(ref.data().size()), row.mean_diff);
  }
}

}  // namespace
}  // namespace pmx::transcribe_core
