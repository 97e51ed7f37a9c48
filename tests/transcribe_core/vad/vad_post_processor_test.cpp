#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "transcribe_core/vad/frame_classifier.hpp"
#include "transcribe_core/vad/vad_post_processor.hpp"

namespace pmx::transcribe_core {
namespace {

// A run of equal frame decisions.
struct Frames {
  bool silence;
  std::uint64_t frames;
};
constexpr Frames speech(std::uint64_t n) { return {false, n}; }
constexpr Frames silence(std::uint64_t n) { return {true, n}; }

// Feeds the runs from frame 0 on; the very last frame is the closing call's
// last one when `closing`.
std::vector<SpeechRange> feed(VadPostProcessor& post, const std::vector<Frames>& runs, bool closing) {
  std::uint64_t total = 0;
  for (const Frames& r : runs) total += r.frames;
  std::uint64_t frame = 0;
  for (const Frames& r : runs) {
    for (std::uint64_t i = 0; i < r.frames; ++i, ++frame) post.detect_one_frame(r.silence, frame, closing && frame + 1 == total);
  }
  return post.take_finished();
}

std::vector<SpeechRange> feed(const std::vector<Frames>& runs, bool closing = false) {
  VadPostProcessor post;
  return feed(post, runs, closing);
}

using Ranges = std::vector<SpeechRange>;

TEST(VadPostProcessorTest, OpensFortyFramesBeforeTheWindowAndClosesTenFramesBeforeTheSilenceEnds) {
  struct Case {
    const char* name;
    std::vector<Frames> runs;
    Ranges expected;
  };
  // The window turns speech on the 15th speech frame (f) and silent on the
  // 5th silent one; short speech then closes 55 frames later (g), at g - 10.
  const Case cases[] = {
      // f = 14: the look-back is clamped at 0. Silent from 304, g = 359.
      {"speech from sample 0", {speech(300), silence(200)}, {{0, 3490}}},
      // f = 114 opens at 74; silent at 404, g = 459.
      {"speech after silence", {silence(100), speech(300), silence(200)}, {{740, 4490}}},
      // 11 s of speech: silent at 1304 after a range opened at 174, so 35 frames: g = 1339.
      {"long speech ends sooner", {silence(200), speech(1100), silence(100)}, {{1740, 13290}}},
      // Spoken 9.9 s by the last speech frame (opened at 174, last at 1164): 55 frames.
      {"just under 10 s", {silence(200), speech(960), silence(100)}, {{1740, 12090}}},
      // Two phrases 600 ms apart: the second opens 150 ms before the first ends.
      {"ranges may overlap", {speech(200), silence(60), speech(200), silence(100)}, {{0, 2490}, {2340, 5090}}},
      // Nothing but silence, and speech too short to fill the window.
      {"silence only", {silence(500)}, {}},
      {"short blip", {silence(50), speech(14), silence(100)}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(feed(c.runs), c.expected) << c.name;
}

TEST(VadPostProcessorTest, CutsRangesAtTwentyFiveSeconds) {
  struct Case {
    const char* name;
    std::vector<Frames> runs;
    Ranges expected;
  };
  const Case cases[] = {
      // No pause at all: a hard cut at frame 2500; the window starts afresh and
      // the next range opens on the 15th new speech frame (2515 - 40).
      {"no pause", {speech(2600), silence(100)}, {{0, 25000}, {24750, 26490}}},
      // A 3-frame pause at 15 s: cut in its middle; the next range starts
      // exactly there. It then holds 11 s of speech, so it ends 35 frames on.
      {"one late pause", {speech(1500), silence(3), speech(1097), silence(100)}, {{0, 15010}, {15010, 26290}}},
      // Two equal pauses: the later one wins (the rest is under 10 s: 55 frames).
      {"equal pauses", {speech(1200), silence(3), speech(597), silence(3), speech(797), silence(100)},
       {{0, 18010}, {18010, 26490}}},
      // The longer pause wins even when it came first.
      {"longer pause first", {speech(1200), silence(4), speech(596), silence(3), speech(797), silence(100)},
       {{0, 12020}, {12020, 26290}}},
      // A pause less than 10 s into the range is no cut point.
      {"early pause only", {speech(900), silence(4), speech(1696), silence(100)},
       {{0, 25000}, {24750, 26490}}},
  };
  for (const Case& c : cases) EXPECT_EQ(feed(c.runs), c.expected) << c.name;
}

TEST(VadPostProcessorTest, TheClosingCallEndsAnOpenRangeAtItsLastFrame) {
  // Inside speech: closed at the last frame itself.
  EXPECT_EQ(feed({speech(300)}, true), (Ranges{{0, 2990}}));
  // In trailing silence that is not yet long enough.
  EXPECT_EQ(feed({speech(300), silence(20)}, true), (Ranges{{0, 3190}}));
  // When the window turns silent on the last frame, the range stays open for
  // the caller to close at the chunk end.
  VadPostProcessor post;
  EXPECT_EQ(feed(post, {speech(300), silence(5)}, true), Ranges{});
  ASSERT_TRUE(post.in_speech());
  post.on_voice_end(305);
  EXPECT_EQ(post.take_finished(), (Ranges{{0, 3050}}));
}

TEST(VadPostProcessorTest, OnVoiceEndKeepsOnlyRangesThatEndAfterTheyStart) {
  VadPostProcessor post;
  post.on_voice_end(50);  // nothing open
  feed(post, {silence(100), speech(15)}, false);  // opens at 74
  post.on_voice_end(74);
  post.on_voice_end(70);
  EXPECT_EQ(post.take_finished(), Ranges{});
  post.on_voice_end(75);
  EXPECT_EQ(post.take_finished(), (Ranges{{740, 750}}));
}

TEST(FrameClassifierTest, ScoresLevelsAndTheNoiseLevelDecide) {
  const VadDecisionParams params;
  FrameClassifier c(params);
  // Below -100 dB: silence whatever the scores say, and nothing learnt.
  EXPECT_TRUE(c.is_silence(0.0F, -100.5F));
  EXPECT_EQ(c.noise_level(), -100.0F);
  // Threshold 0.6 with ratio 1: speech by the scores up to sil 0.2.
  EXPECT_FALSE(c.is_silence(0.19F, -30.0F));
  EXPECT_EQ(c.noise_level(), -100.0F);
  // The first frame the scores call silence sets the noise level...
  EXPECT_TRUE(c.is_silence(0.21F, -40.0F));
  EXPECT_EQ(c.noise_level(), -40.0F);
  // ...and later ones move it by a hundredth of the difference.
  EXPECT_TRUE(c.is_silence(0.9F, -20.0F));
  EXPECT_FLOAT_EQ(c.noise_level(), -39.8F);
  EXPECT_TRUE(c.is_silence(1.0F, -60.0F));
  EXPECT_FLOAT_EQ(c.noise_level(), (-60.0F + -39.8F * 99.0F) / 100.0F);
}

TEST(FrameClassifierTest, SpeechFarBelowTheNoiseIsSilence) {
  FrameClassifier c(VadDecisionParams{});
  EXPECT_TRUE(c.is_silence(0.9F, 20.0F));  // loud noise: level +20 dB
  EXPECT_FALSE(c.is_silence(0.0F, -79.0F));  // 99 dB below the noise
  EXPECT_TRUE(c.is_silence(0.0F, -81.0F));   // 101 dB below
}

TEST(FrameClassifierTest, SilenceClassesAddUpAndMustExist) {
  const float row[] = {0.1F, 0.2F, 0.7F};
  const std::uint64_t both[] = {0, 2};
  EXPECT_FLOAT_EQ(silence_score(row, both), 0.8F);
  EXPECT_EQ(silence_score(row, {}), 0.0F);
  EXPECT_TRUE(check_silence_classes(both, 3));
  EXPECT_TRUE(check_silence_classes({}, 0));
  auto beyond = check_silence_classes(both, 2);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error(), "VAD 静音类别 2 超出 logits 类别数 2");
}

}  // namespace
}  // namespace pmx::transcribe_core
