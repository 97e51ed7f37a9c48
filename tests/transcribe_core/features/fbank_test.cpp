#include <gtest/gtest.h>

#include <cmath>

#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::transcribe_core {
namespace {

FbankExtractor extractor(float rate = 16000.0F, float dither = 0.0F, FbankWindowType w = FbankWindowType::Hamming) {
  return FbankExtractor::with_dither_and_window(rate, 80, dither, w);
}

std::vector<float> speech16k() { return test::read_wav(test::audio_dir() / "speech_16k.wav").samples(); }

float max_abs_diff(const FeatureMatrix& a, const FeatureMatrix& b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.data().size(); ++i) worst = std::max(worst, std::abs(a.data()[i] - b.data()[i]));
  return worst;
}

// Largest difference where `a` carries energy (log power above 0): in digital
// silence the floor of 1e-10 turns rounding residue into large log steps.
float max_diff_with_energy(const FeatureMatrix& a, const FeatureMatrix& b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.data().size(); ++i)
    if (a.data()[i] > 0.0F) worst = std::max(worst, std::abs(a.data()[i] - b.data()[i]));
  return worst;
}

// |ours - reference| relative to max(1, |reference|): single-precision FFT
// noise is relative to the frame's energy, so quiet bins of loud frames carry
// a few 1e-4 of absolute error in the log.
float max_relative_diff(const FeatureMatrix& ours, const FeatureMatrix& ref) {
  float worst = 0;
  for (std::size_t i = 0; i < ref.data().size(); ++i)
    worst = std::max(worst, std::abs(ours.data()[i] - ref.data()[i]) / std::max(1.0F, std::abs(ref.data()[i])));
  return worst;
}

double mean_abs_diff(const FeatureMatrix& a, const FeatureMatrix& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.data().size(); ++i) sum += std::abs(a.data()[i] - b.data()[i]);
  return sum / static_cast<double>(a.data().size());
}

TEST(FbankExtractorTest, FrameGeometryFollowsTheRate) {
  struct Case {
    float rate;
    std::size_t len, shift, fft;
  };
  for (const auto& c : {Case{16000, 400, 160, 512}, Case{8000, 200, 80, 256}, Case{44100, 1102, 441, 2048}}) {
    const auto fx = extractor(c.rate);
    EXPECT_EQ(fx.frame_len(), c.len);
    EXPECT_EQ(fx.frame_shift(), c.shift);
    EXPECT_EQ(fx.fft_size(), c.fft);
  }
}

TEST(FbankExtractorTest, FrameCountsAndTooShortInput) {
  const auto fx = extractor();
  EXPECT_EQ(fx.compute_owned(std::vector<float>(16000, 0.1F))->rows(), 98u);
  EXPECT_EQ(fx.compute_owned(std::vector<float>(400, 0.1F))->rows(), 1u);
  EXPECT_EQ(fx.compute_owned(std::vector<float>(399, 0.1F)).error(), "音频太短，无法提取特征");
  EXPECT_EQ(fx.compute_frames(std::vector<float>(16000, 0.1F)).rows(), 98u);
  EXPECT_EQ(fx.compute_frames(std::vector<float>(399, 0.1F)).rows(), 0u);
  EXPECT_EQ(fx.compute_frames(std::vector<float>(399, 0.1F)).cols(), 80u);
}

TEST(FbankExtractorTest, MelFiltersAt16k) {
  const auto fx = extractor();
  const auto& banks = fx.mel_banks();
  ASSERT_EQ(banks.size(), 80u);
  EXPECT_EQ(banks[0].start, 1u);
  ASSERT_EQ(banks[0].weights.size(), 2u);
  EXPECT_NEAR(banks[0].weights[0], 0.504, 5e-4);
  EXPECT_NEAR(banks[0].weights[1], 0.136, 5e-4);
  EXPECT_EQ(banks[1].start, 2u);
  ASSERT_EQ(banks[1].weights.size(), 1u);
  EXPECT_NEAR(banks[1].weights[0], 0.864, 5e-4);
  EXPECT_EQ(banks[40].start, 57u);
  EXPECT_EQ(banks[40].start + banks[40].weights.size() - 1, 61u);
  EXPECT_EQ(banks[79].start, 240u);
  EXPECT_EQ(banks[79].start + banks[79].weights.size() - 1, 255u);
  for (const auto& bank : banks) {
    EXPECT_NE(bank.weights.front(), 0.0F);
    EXPECT_NE(bank.weights.back(), 0.0F);
    for (float w : bank.weights) EXPECT_LE(w, 1.0F);
  }
}

TEST(FbankExtractorTest, WindowsStartAndEndAsTheirFormulasSay) {
  const auto hamming = extractor().window();
  EXPECT_NEAR(hamming.front(), 0.08, 1e-6);
  EXPECT_NEAR(hamming.back(), 0.08, 1e-5);
  EXPECT_NEAR(hamming[200], 1.0, 1e-4);
  const auto povey = extractor(16000, 0, FbankWindowType::Povey).window();
  EXPECT_EQ(povey.front(), 0.0F);
  EXPECT_NEAR(povey.back(), 0.0, 1e-5);
  EXPECT_EQ(window_name(FbankWindowType::Povey), "Povey");
}

TEST(FbankExtractorTest, SilenceGivesTheLogFloor) {
  const auto fx = extractor();
  for (const auto& features : {fx.compute_owned(std::vector<float>(1600, 0.0F)).value(),
                               fx.compute_frames(std::vector<float>(1600, 0.0F))}) {
    for (float v : features.data()) EXPECT_NEAR(v, -23.0259, 1e-4);
  }
}

TEST(FbankExtractorTest, ConstantOffsetChangesNothing) {
  const auto fx = extractor();
  auto samples = speech16k();
  samples.resize(16000 * 2);
  auto shifted = samples;
  for (float& s : shifted) s += 0.05F;
  EXPECT_LT(max_diff_with_energy(fx.compute_owned(samples).value(), fx.compute_owned(shifted).value()), 1e-2);
  EXPECT_LT(max_diff_with_energy(fx.compute_frames(samples), fx.compute_frames(shifted)), 1e-2);
}

TEST(FbankExtractorTest, TheTwoPreparationsAgreeOnRowsNotOnValues) {
  const auto fx = extractor();
  const auto owned = fx.compute_owned(speech16k()).value();
  const auto frames = fx.compute_frames(speech16k());
  EXPECT_EQ(owned.rows(), frames.rows());
  EXPECT_GT(max_abs_diff(owned, frames), 1e-3);
}

TEST(FbankExtractorTest, DitherComesFromTheGivenSource) {
  auto samples = speech16k();
  samples.resize(8000);
  const auto plain = extractor().compute_owned(samples).value();
  EXPECT_EQ(extractor().compute_owned(samples)->data(), plain.data());  // no dither: identical

  std::size_t draws = 0;
  auto counting = [&draws] { return ++draws % 2 == 0 ? 1.0 : -1.0; };  // not a constant: DC removal would hide it
  const auto owned = FbankExtractor::with_dither_and_window(16000, 80, 1.0F, FbankWindowType::Hamming, counting);
  EXPECT_NE(owned.compute_owned(samples)->data(), plain.data());
  EXPECT_EQ(draws, samples.size());  // whole signal: one draw per sample
  draws = 0;
  (void)owned.compute_frames(samples);
  EXPECT_EQ(draws, owned.frame_count(samples.size()) * 400);  // every frame gets fresh noise

  const auto random = extractor(16000, 1.0F);
  EXPECT_NE(random.compute_owned(samples)->data(), random.compute_owned(samples)->data());
}

TEST(FbankExtractorTest, MatchesTheNumpyReferenceOnSpeech) {
  const auto fx = extractor();
  const auto owned = fx.compute_owned(speech16k()).value();
  const auto frames = fx.compute_frames(speech16k());
  const auto ref_owned = test::read_f32_matrix(test::fbank_reference_dir() / "fbank_owned.f32");
  const auto ref_frames = test::read_f32_matrix(test::fbank_reference_dir() / "fbank_frames.f32");
  ASSERT_EQ(owned.rows(), ref_owned.rows());
  ASSERT_EQ(frames.rows(), ref_frames.rows());
  ASSERT_EQ(owned.cols(), ref_owned.cols());
  EXPECT_LT(max_relative_diff(owned, ref_owned), 1e-4);
  EXPECT_LT(max_relative_diff(frames, ref_frames), 1e-4);
  EXPECT_LT(mean_abs_diff(owned, ref_owned), 1e-5);
  EXPECT_LT(mean_abs_diff(frames, ref_frames), 1e-5);
}

}  // namespace
}  // namespace pmx::transcribe_core
