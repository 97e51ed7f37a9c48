// The published detector over the real recording, through the whole-file
// pipeline: its speech ranges against a frame-energy reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/support/real_data.hpp"
#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/transcriber.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace pmx::transcribe_core {
namespace {

// Energy in dB of every 10 ms frame (25 ms of samples), computed plainly.
std::vector<double> frame_energy_db(const std::vector<float>& samples) {
  std::vector<double> db;
  for (std::size_t start = 0; start + 400 <= samples.size(); start += 160) {
    double sum = 0;
    for (std::size_t i = start; i < start + 400; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    db.push_back(10.0 * std::log10(sum / 400.0 + 1e-12));
  }
  return db;
}

// A frame is plainly speech 20 dB above the recording's noise floor (its
// 10th percentile, about -60 dB here; vowels reach -15 dB).
double speech_level(std::vector<double> db) {
  std::nth_element(db.begin(), db.begin() + static_cast<std::ptrdiff_t>(db.size() / 10), db.end());
  return db[db.size() / 10] + 20.0;
}

CoreResult<Transcriber> real_detector_pipeline() {
  // The untimed recogniser gives one segment per speech range.
  return TranscriberBuilder(AsrEngineType::Kind::ParaformerChinese)
      .model_resolver(std::make_shared<StaticModelResolver>(
          VadModelPaths::from_dir(test::real_models_dir() / "fsmn-vad-int8"),
          AsrModelPaths::from_dir(test::models_dir() / "paraformer_zh"), std::nullopt, std::nullopt))
      .vad_engine_factory(std::make_shared<DefaultVadEngineFactory>())
      .asr_engine_factory(std::make_shared<DefaultAsrEngineFactory>())
      .build();
}

TEST(RealDetectorTest, RangesHoldTheSpeechAndCutNoWord) {
  const auto& audio = test::real_recording();
  const auto db = frame_energy_db(audio.samples());
  const double speech = speech_level(db);
  const auto transcriber = real_detector_pipeline();
  ASSERT_TRUE(transcriber.has_value()) << transcriber.error().message;
  const auto result =
      transcriber->transcribe_with_options_and_progress(audio, TranscribeOptions{}, noop_progress_reporter());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  const auto& segments = result->segments;
  // Twelve spoken stretches; long ones may be split at shorter pauses.
  ASSERT_GE(segments.size(), 10U);
  ASSERT_LE(segments.size(), 24U);

  const auto frame_of = [&](std::uint64_t ms) { return std::min<std::size_t>(ms / 10, db.size() - 1); };
  std::vector<bool> covered(db.size(), false);
  std::uint64_t previous_end = 0;
  for (const auto& s : segments) {
    EXPECT_GE(s.start_ms, previous_end) << "ranges in order, apart";
    ASSERT_LT(s.start_ms, s.end_ms);
    previous_end = s.end_ms;
    double loudest = -200.0;
    for (std::size_t t = frame_of(s.start_ms); t < frame_of(s.end_ms); ++t) {
      covered[t] = true;
      loudest = std::max(loudest, db[t]);
    }
    EXPECT_GT(loudest, speech + 10.0) << "range " << s.start_ms << "-" << s.end_ms << " holds speech";
    // No word cut: the 30 ms on either side of each end are below speech level.
    for (const std::uint64_t edge : {s.start_ms, s.end_ms}) {
      const std::size_t at = frame_of(edge);
      for (std::size_t t = at >= 3 ? at - 3 : 0; t <= std::min(at + 3, db.size() - 1); ++t)
        EXPECT_LT(db[t], speech) << "range " << s.start_ms << "-" << s.end_ms << " cuts at " << edge << " ms";
    }
  }
  // Every speech frame is inside a range.
  std::size_t speech_frames = 0, missed = 0;
  for (std::size_t t = 0; t < db.size(); ++t) {
    if (db[t] < speech) continue;
    ++speech_frames;
    if (!covered[t]) ++missed;
    EXPECT_TRUE(covered[t]) << "speech at " << t * 10 << " ms outside every range";
  }
  EXPECT_GT(speech_frames, 2000U);  // about half the recording
  EXPECT_EQ(missed, 0U);
}

}  // namespace
}  // namespace pmx::transcribe_core
