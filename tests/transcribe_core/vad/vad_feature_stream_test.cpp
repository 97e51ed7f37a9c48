/*
 * Checks that features computed from audio arriving in pieces equal those computed from the whole
 * signal. The helper run() feeds a FeatureStream, closes it and joins the released chunks, while
 * checking that they follow one another without gap or overlap and noting how much the stream
 * still holds. The tests compare this with the direct path of filter bank and processor, and cover
 * block sizes, memory bounds, short input and the level scale.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_processor.hpp"
#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/vad/feature_stream.hpp"

namespace pmx::transcribe_core {
namespace {

// Dither is zero, so no random noise enters and two runs over the same samples can be compared for
// exact equality.
FbankExtractor extractor() { return FbankExtractor::with_dither_and_window(16000.0F, 80, 0.0F, FbankWindowType::Hamming); }

// The detector's stacking (5 frames, step 1) with a visible normalisation.
FeatureProcessor processor() {
  // Both vectors need one entry per stacked value: 5 frames of 80 filter-bank values make 400.
  return FeatureProcessor(std::vector<float>(400, -8.0F), std::vector<float>(400, 0.25F), 5, 1);
}

// Everything one stream releases, pushed in pieces of `piece` samples (0:
// all at once), then closed.
struct Released {
  std::vector<float> features;
  std::vector<float> levels;
  // Start frames of the chunks that held something; pushes that released no rows leave no entry.
  std::vector<std::uint64_t> starts;
  // The three maxima are taken after each push, so they measure what the stream keeps between
  // calls and not its peak during one.
  std::size_t max_held_samples = 0;
  std::size_t max_held_rows = 0;
  std::size_t max_held_levels = 0;
};

Released run(std::span<const float> samples, std::size_t piece) {
  const FbankExtractor fb = extractor();
  const FeatureProcessor proc = processor();
  FeatureStream stream;
  Released out;
  std::uint64_t expected_start = 0;
  // Chunks cover the half-open frame range [start, end), with one feature row and one level per
  // frame. Each must start where the previous one ended, including empty chunks.
  auto take = [&](FeatureChunk chunk) {
    EXPECT_EQ(chunk.start, expected_start);
    EXPECT_EQ(chunk.end - chunk.start, chunk.features.rows());
    EXPECT_EQ(chunk.levels.size(), chunk.features.rows());
    expected_start = chunk.end;
    out.features.insert(out.features.end(), chunk.features.data().begin(), chunk.features.data().end());
    out.levels.insert(out.levels.end(), chunk.levels.begin(), chunk.levels.end());
    if (chunk.end > chunk.start) out.starts.push_back(chunk.start);
    out.max_held_samples = std::max(out.max_held_samples, stream.held_samples());
    out.max_held_rows = std::max(out.max_held_rows, stream.held_rows());
    out.max_held_levels = std::max(out.max_held_levels, stream.held_levels());
  };
  const std::size_t step = piece == 0 ? std::max<std::size_t>(samples.size(), 1) : piece;
  for (std::size_t at = 0; at < samples.size(); at += step)
    take(stream.push(fb, proc, samples.subspan(at, std::min(step, samples.size() - at)), false));
  // Closing with no new samples releases the frames that were still waiting for right context or
  // for a full block.
  take(stream.push(fb, proc, {}, true));
  return out;
}

// Ties the one-push result to the direct computation first, then the split results to the one-push
// result, so a failure shows which of the two steps broke.
TEST(FeatureStreamTest, ReleasesWhatTheWholeSignalGivesHoweverItIsSplit) {
  const auto audio = test::read_wav(test::audio_dir() / "speech_16k.wav");
  const std::span<const float> samples(audio.samples());
  const FbankExtractor fb = extractor();
  const FeatureMatrix reference = processor().process(fb.compute_frames(samples));

  const Released whole = run(samples, 0);
  ASSERT_EQ(whole.features, reference.data());
  ASSERT_EQ(whole.levels.size(), reference.rows());
  for (std::size_t k = 0; k < reference.rows(); ++k) {
    // Frame k covers the 400 samples from k * 160, so its level must come from the same window as
    // its filter-bank row.
    EXPECT_FLOAT_EQ(whole.levels[k], FeatureStream::frame_level(samples.subspan(k * 160, 400))) << k;
  }
  for (const std::size_t piece : {std::size_t{1}, std::size_t{160}, std::size_t{161}, std::size_t{960000}}) {
    const Released split = run(samples, piece);
    EXPECT_EQ(split.features, whole.features) << piece;
    EXPECT_EQ(split.levels, whole.levels) << piece;
    // A running stream releases whole blocks of 20 frames only.
    for (std::size_t i = 0; i + 1 < split.starts.size(); ++i) EXPECT_EQ(split.starts[i] % 20, 0U) << piece;
  }
}

// A long stream must not gather history: the bounds stay the same however much audio has passed.
TEST(FeatureStreamTest, HoldsBackOnlyTheContextItNeeds) {
  // 10 minutes of a changing signal in 1000-sample pieces.
  std::vector<float> samples(16000 * 600);
  // The phase jumps back every 7919 samples, which is not a multiple of the 160-sample step, so
  // the jumps fall at different places within the frames.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.3F * std::sin(0.01F * static_cast<float>(i % 7919));
  const Released r = run(samples, 1000);
  // 9,600,000 samples give 59,998 frames, so the small bounds below are not met by dropping
  // frames.
  EXPECT_EQ(r.levels.size(), (samples.size() - 400) / 160 + 1);
  // With 400 or more samples left, another frame could have been computed.
  EXPECT_LT(r.max_held_samples, 400U);
  // Two rows of right context, two of left, and fewer than 20 + 7 waiting.
  EXPECT_LE(r.max_held_rows, 32U);
  EXPECT_LE(r.max_held_levels, 30U);
}

// Of the 41 frames, 39 have their two rows of right context after the first push. That fills one
// block of 20 but not a second, so frames 20 to 40 wait for the closing call.
TEST(FeatureStreamTest, ReleasesInBlocksOfTwentyAndTheRestAtTheClosingCall) {
  const FbankExtractor fb = extractor();
  const FeatureProcessor proc = processor();
  std::vector<float> samples(400 + 160 * 40);  // 41 filter-bank frames
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 50 < 25) ? 0.5F : -0.5F;
  FeatureStream stream;
  const FeatureChunk first = stream.push(fb, proc, samples, false);
  EXPECT_EQ(first.start, 0U);
  EXPECT_EQ(first.end, 20U);
  const FeatureChunk last = stream.push(fb, proc, {}, true);
  EXPECT_EQ(last.start, 20U);
  EXPECT_EQ(last.end, 41U);
  // The last two frames take the final filter-bank frame as right context.
  const FeatureMatrix reference = proc.process(fb.compute_frames(samples));
  const std::span<const float> ref(reference.data());
  // Row 20 of the reference begins at value 20 * 400 = 8000, and the 21 remaining rows must match
  // from there.
  EXPECT_TRUE(std::equal(last.features.data().begin(), last.features.data().end(), ref.begin() + 20 * 400));
  // Nothing more after the end.
  EXPECT_EQ(stream.push(fb, proc, {}, true).end, 41U);
}

// 399 samples are one short of a frame. Closing must not pad them into one, and the frame
// positions stay at zero.
TEST(FeatureStreamTest, FewerThanOneFrameReleasesNothing) {
  const FbankExtractor fb = extractor();
  const FeatureProcessor proc = processor();
  FeatureStream stream;
  const std::vector<float> samples(399, 0.5F);
  EXPECT_EQ(stream.push(fb, proc, samples, false).features.rows(), 0U);
  const FeatureChunk closing = stream.push(fb, proc, {}, true);
  EXPECT_EQ(closing.features.rows(), 0U);
  EXPECT_EQ(closing.start, 0U);
  EXPECT_EQ(closing.end, 0U);
}

TEST(FeatureStreamTest, LevelsOfSilenceAndFullScale) {
  const std::vector<float> zeros(400, 0.0F);
  // Silence has no finite logarithm, so the level is held at a floor of -200 dB.
  EXPECT_FLOAT_EQ(FeatureStream::frame_level(zeros), -200.0F);
  std::vector<float> square(400);
  // The sign flips every 20 samples but the square of each sample is 1, so the mean power is 1 and
  // the level 0 dB.
  for (std::size_t i = 0; i < square.size(); ++i) square[i] = (i / 20) % 2 == 0 ? 1.0F : -1.0F;
  EXPECT_NEAR(FeatureStream::frame_level(square), 0.0F, 1e-4F);
  const std::vector<float> tenth(400, 0.1F);
  // A constant amplitude of 0.1 has a mean power of 0.01, and 10 * log10(0.01) is -20 dB.
  EXPECT_NEAR(FeatureStream::frame_level(tenth), -20.0F, 1e-4F);
}

}  // namespace
}  // namespace pmx::transcribe_core
