/*
 * Checks how the extractor turns samples into log mel features: frame geometry, filter shapes,
 * windows, the value for silence, dither, and agreement with stored reference matrices. Two entry
 * points are held to the same results; they differ on input shorter than a frame, where one
 * returns an error and the other a matrix without rows. The extractor helper leaves dither off
 * unless asked, which keeps outputs repeatable. The comparison helpers differ in which bins they
 * count, because rounding weighs most on weak bins.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/support/real_data.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::transcribe_core {
namespace {

FbankExtractor extractor(float rate = 16000.0F, float dither = 0.0F, FbankWindowType w = FbankWindowType::Hamming) {
  return FbankExtractor::with_dither_and_window(rate, 80, dither, w);
}

std::vector<float> speech16k() { return test::read_wav(test::audio_dir() / "speech_16k.wav").samples(); }

// The loop is bounded by the first matrix alone, so both must have the same shape; the reference
// test asserts this before it compares.
float max_abs_diff(const FeatureMatrix& a, const FeatureMatrix& b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.data().size(); ++i) worst = std::max(worst, std::abs(a.data()[i] - b.data()[i]));
  return worst;
}

// Largest difference where `a` carries energy (log power above 0): in digital
// silence the log floor turns rounding residue into large log steps.
float max_diff_with_energy(const FeatureMatrix& a, const FeatureMatrix& b) {
  float worst = 0;
  for (std::size_t i = 0; i < a.data().size(); ++i)
    if (a.data()[i] > 0.0F) worst = std::max(worst, std::abs(a.data()[i] - b.data()[i]));
  return worst;
}

// Largest difference over the bins that hold at least 1e-5 of their frame's
// strongest bin (11.5 in the log): below that, single-precision FFT rounding,
// which is relative to the whole frame's energy, outweighs the bin itself.
float max_diff_above_fft_noise(const FeatureMatrix& ours, const FeatureMatrix& ref) {
  float worst = 0;
  for (std::size_t t = 0; t < ref.rows(); ++t) {
    const auto row = ref.row(t);
    // The strongest bin and the cut-off both come from the reference, so a wrong value in our own
    // output cannot exclude itself from the comparison.
    const float strongest = *std::max_element(row.begin(), row.end());
    for (std::size_t b = 0; b < row.size(); ++b)
      if (row[b] > strongest - 11.5F) worst = std::max(worst, std::abs(ours.at(t, b) - row[b]));
  }
  return worst;
}

// Catches a small drift spread over many bins, which a limit on the largest difference would let
// through. The matrices must not be empty, as the sum is divided by their size.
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
  // Frames last 25 ms and start every 10 ms, with fractions cut off: 44100 * 0.025 = 1102.5 gives
  // 1102. The FFT size is the next power of two that holds a frame, so 400 needs 512 and 1102
  // needs 2048.
  for (const auto& c : {Case{16000, 400, 160, 512}, Case{8000, 200, 80, 256}, Case{44100, 1102, 441, 2048}}) {
    const auto fx = extractor(c.rate);
    EXPECT_EQ(fx.frame_len(), c.len);
    EXPECT_EQ(fx.frame_shift(), c.shift);
    EXPECT_EQ(fx.fft_size(), c.fft);
  }
}

TEST(FbankExtractorTest, FrameCountsAndTooShortInput) {
  const auto fx = extractor();
  // Only whole frames count: (16000 - 400) / 160 is 97 after truncation, plus the first frame
  // makes 98. With 400 samples there is exactly one frame, with 399 none.
  EXPECT_EQ(fx.compute_owned(std::vector<float>(16000, 0.1F))->rows(), 98u);
  EXPECT_EQ(fx.compute_owned(std::vector<float>(400, 0.1F))->rows(), 1u);
  EXPECT_EQ(fx.compute_owned(std::vector<float>(399, 0.1F)).error(), "音频太短，无法提取特征");
  EXPECT_EQ(fx.compute_frames(std::vector<float>(16000, 0.1F)).rows(), 98u);
  EXPECT_EQ(fx.compute_frames(std::vector<float>(399, 0.1F)).rows(), 0u);
  // The matrix without rows keeps its 80 columns, so callers can rely on the width even when there
  // are no frames.
  EXPECT_EQ(fx.compute_frames(std::vector<float>(399, 0.1F)).cols(), 80u);
}

TEST(FbankExtractorTest, MelFiltersAt16k) {
  const auto fx = extractor();
  const auto& banks = fx.mel_banks();
  ASSERT_EQ(banks.size(), 80u);
  // The start is the first FFT bin a filter covers, and bins lie 16000 / 512 = 31.25 Hz apart.
  EXPECT_EQ(banks[0].start, 1u);
  ASSERT_EQ(banks[0].weights.size(), 2u);
  EXPECT_NEAR(banks[0].weights[0], 0.504, 5e-4);
  EXPECT_NEAR(banks[0].weights[1], 0.136, 5e-4);
  EXPECT_EQ(banks[1].start, 2u);
  ASSERT_EQ(banks[1].weights.size(), 1u);
  // Filters 0 and 1 share bin 2, where the falling side of one triangle meets the rising side of
  // the next: 0.136 + 0.864 = 1.
  EXPECT_NEAR(banks[1].weights[0], 0.864, 5e-4);
  EXPECT_EQ(banks[40].start, 57u);
  EXPECT_EQ(banks[40].start + banks[40].weights.size() - 1, 61u);
  EXPECT_EQ(banks[79].start, 240u);
  // Start plus size minus one is the last bin covered. The top filter ends at 255, one below the
  // bin at half the sample rate, 256.
  EXPECT_EQ(banks[79].start + banks[79].weights.size() - 1, 255u);
  for (const auto& bank : banks) {
    // Zero weights are trimmed from both ends, so start and size describe exactly the bins that
    // contribute.
    EXPECT_NE(bank.weights.front(), 0.0F);
    EXPECT_NE(bank.weights.back(), 0.0F);
    for (float w : bank.weights) EXPECT_LE(w, 1.0F);
  }
}

TEST(FbankExtractorTest, WindowsStartAndEndAsTheirFormulasSay) {
  const auto hamming = extractor().window();
  // A Hamming window ends at 0.54 - 0.46 = 0.08 rather than at zero.
  EXPECT_NEAR(hamming.front(), 0.08, 1e-6);
  EXPECT_NEAR(hamming.back(), 0.08, 1e-5);
  // The centre of 400 samples lies at 199.5, between two samples, so sample 200 comes very close
  // to 1 without reaching it.
  EXPECT_NEAR(hamming[200], 1.0, 1e-4);
  const auto povey = extractor(16000, 0, FbankWindowType::Povey).window();
  EXPECT_EQ(povey.front(), 0.0F);
  EXPECT_NEAR(povey.back(), 0.0, 1e-5);
  EXPECT_EQ(window_name(FbankWindowType::Povey), "Povey");
}

// ln(FLT_EPSILON), the floor of the training front end.
constexpr double kLogFloor = -15.942385;

TEST(FbankExtractorTest, SilenceGivesTheLogFloor) {
  const auto fx = extractor();
  for (const auto& features : {fx.compute_owned(std::vector<float>(1600, 0.0F)).value(),
                               fx.compute_frames(std::vector<float>(1600, 0.0F))}) {
    // Zero energy has no finite logarithm, so it is raised to the floor first, and both entry
    // points must give that same value in every bin.
    for (float v : features.data()) EXPECT_NEAR(v, kLogFloor, 1e-5);
  }
}

TEST(FbankExtractorTest, ConstantOffsetChangesNothing) {
  const auto fx = extractor();
  auto samples = speech16k();
  samples.resize(16000 * 2);
  auto shifted = samples;
  for (float& s : shifted) s += 0.05F;
  // The offset must vanish before the spectrum is taken. The unshifted features come first because
  // the first argument decides which bins are compared.
  EXPECT_LT(max_diff_with_energy(fx.compute_owned(samples).value(), fx.compute_owned(shifted).value()), 1e-2);
  EXPECT_LT(max_diff_with_energy(fx.compute_frames(samples), fx.compute_frames(shifted)), 1e-2);
}

TEST(FbankExtractorTest, EveryFrameIsPreparedByItself) {
  // A frame's features do not depend on the samples around it: the whole
  // signal's row t equals the features of frame t's 400 samples alone.
  const auto samples = test::real_recording().samples();
  for (const auto window : {FbankWindowType::Hamming, FbankWindowType::Povey}) {
    const auto fx = extractor(16000, 0, window);
    const auto owned = fx.compute_owned(samples).value();
    EXPECT_EQ(owned.data(), fx.compute_frames(samples).data());
    // The first two frames, one in the middle and the last. The recording must have at least 778
    // rows for frame 777 to exist.
    for (const std::size_t t : {std::size_t{0}, std::size_t{1}, std::size_t{777}, owned.rows() - 1}) {
      // Frame t starts at sample t * 160 and spans 400 samples: frame 777 covers samples 124320 to
      // 124719.
      const std::vector<float> alone(samples.begin() + static_cast<std::ptrdiff_t>(t * 160),
                                     samples.begin() + static_cast<std::ptrdiff_t>(t * 160 + 400));
      const auto row = fx.compute_owned(alone).value();
      ASSERT_EQ(row.rows(), 1U);
      // Exact equality: any value carried over from the sample just before the frame would show up
      // here, since the cut-out piece has nothing before it.
      for (std::size_t c = 0; c < 80; ++c) EXPECT_EQ(row.at(0, c), owned.at(t, c)) << "frame " << t << " bin " << c;
    }
  }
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
  // 8000 samples give 48 frames, so 48 * 400 = 19200 draws. Overlapping frames draw again for the
  // samples they share, which is why the count exceeds 8000.
  EXPECT_EQ(draws, owned.frame_count(samples.size()) * 400);  // every frame gets fresh noise
  // Both entry points draw from the same source, so the counter starts again to measure the second
  // one alone.
  draws = 0;
  (void)owned.compute_frames(samples);
  EXPECT_EQ(draws, owned.frame_count(samples.size()) * 400);  // every frame gets fresh noise

  const auto random = extractor(16000, 1.0F);
  // One extractor called twice on the same samples gives different features, so its built-in noise
  // source moves on between calls.
  EXPECT_NE(random.compute_owned(samples)->data(), random.compute_owned(samples)->data());
}

TEST(FbankExtractorTest, MatchesThePerFrameReferenceOnTheRealRecording) {
  // The recognisers' window and the speaker model's, on real speech with a
  // second of digital silence in it.
  struct Case {
    FbankWindowType window;
    const char* reference;
  };
  const auto samples = test::real_recording_with_silence();
  for (const auto& c : {Case{FbankWindowType::Hamming, "fbank_hamming.f32"}, Case{FbankWindowType::Povey, "fbank_povey.f32"}}) {
    const auto ours = extractor(16000, 0, c.window).compute_owned(samples).value();
    const auto ref = test::read_f32_matrix(test::fbank_reference_dir() / c.reference);
    // The shapes are asserted first because the comparisons below index both matrices with the
    // size of one.
    ASSERT_EQ(ours.rows(), ref.rows()) << c.reference;
    ASSERT_EQ(ours.cols(), ref.cols()) << c.reference;
    EXPECT_LT(max_diff_above_fft_noise(ours, ref), 1e-4) << c.reference;
    EXPECT_LT(max_abs_diff(ours, ref), 2e-3) << c.reference;  // the quietest bins of loud frames
    EXPECT_LT(mean_abs_diff(ours, ref), 1e-5) << c.reference;
    // Frames wholly inside the silence (10 s to 11 s) sit on the floor.
    for (std::size_t t = 1000; t + 3 < 1100; ++t)
      for (std::size_t b = 0; b < 80; ++b) ASSERT_NEAR(ref.at(t, b), kLogFloor, 1e-5) << "frame " << t;
    // The loop above checks the reference itself, this one the extractor. Frame 1000 starts at
    // sample 160000, which is 10 s, and the last one tested, 1096, ends at sample 175760, before
    // the silence stops at 176000.
    for (std::size_t t = 1000; t + 3 < 1100; ++t)
      for (std::size_t b = 0; b < 80; ++b) ASSERT_NEAR(ours.at(t, b), kLogFloor, 1e-5) << "frame " << t;
  }
}

}  // namespace
}  // namespace pmx::transcribe_core
