/*
 * Checks rate and channel conversion at two levels: a streaming resampler that is created, pushed
 * to, optionally drained between pushes and then finished, and a conversion of whole buffers to a
 * target spec. The stream tests look at output length, independence from how the input is split,
 * timing, level and the pass-through case. The buffer tests look at borrowing, channel mixing and
 * refused targets. Inputs are generated tones, small literals or a stereo recording, so the
 * expected values follow from arithmetic or from a second route to the same result.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/audio/stream_resampler.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::transcribe_core {
namespace {

// Interleaved sine of amplitude 0.5 with the same value in each channel. The phase is zero at
// frame 0 whatever the rate, so tones made at two rates describe the same signal and can be
// compared after conversion.
std::vector<float> tone(std::size_t frames, std::uint32_t rate, double hz, std::size_t channels = 1) {
  std::vector<float> out(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::size_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
  return out;
}

// Joins the drained pieces and the remainder from finish, so the result is the whole stream
// whether or not output is taken on the way. The piece size must be above zero, or the loop would
// not advance.
std::vector<float> run_in_pieces(std::uint32_t in, std::uint32_t out, const std::vector<float>& input,
                                 std::size_t piece, bool take_each_time) {
  // The last argument is 0 although input follows, so the lengths checked by the caller cannot
  // depend on knowing the frame count in advance.
  auto r = StreamResampler::create(in, out, 1, 0).value();
  std::vector<float> result;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    const auto n = std::min(piece, input.size() - at);
    EXPECT_TRUE(r.push(std::span<const float>(input).subspan(at, n)));
    if (take_each_time) {
      auto got = r.take_output();
      result.insert(result.end(), got.begin(), got.end());
    }
  }
  // Finishing consumes the resampler, hence the move. It returns only what take_output has not
  // already handed out.
  auto rest = std::move(r).finish().value();
  result.insert(result.end(), rest.begin(), rest.end());
  return result;
}

TEST(StreamResamplerTest, OutputHasTheExactLengthTheInputImplies) {
  struct Case {
    std::uint32_t in, out;
    std::uint16_t channels;
    std::size_t frames, expected_frames;
  };
  // The expected length is frames * out / in, rounded up: 1000 frames from 44100 to 16000 give
  // 362.8, so 363, and a single frame still gives one.
  const Case cases[] = {
      {48000, 16000, 1, 48000, 16000}, {44100, 16000, 1, 44100, 16000}, {8000, 16000, 1, 8000, 16000},
      {44100, 16000, 1, 1, 1},         {44100, 16000, 2, 1000, 363},    {22050, 16000, 1, 76462, 55483},
      {48000, 16000, 1, 0, 0},         {16000, 48000, 1, 333, 999},
  };
  for (const auto& c : cases) {
    auto r = StreamResampler::create(c.in, c.out, c.channels, c.frames).value();
    ASSERT_TRUE(r.push(tone(c.frames, c.in, 440.0, c.channels)));
    auto out = std::move(r).finish().value();
    // The output size counts samples, not frames: the stereo case expects 363 * 2 = 726.
    EXPECT_EQ(out.size(), c.expected_frames * c.channels) << c.in << "->" << c.out << " frames " << c.frames;
  }
}

TEST(StreamResamplerTest, OutputDoesNotDependOnHowTheInputIsSplit) {
  const auto input = tone(48000 + 777, 48000, 1000.0);
  const auto whole = run_in_pieces(48000, 16000, input, input.size(), false);
  // Exact equality, with no tolerance: the state carried between pushes must lead to the same
  // arithmetic for pieces of 1, 1000 and 1025 samples, drained or not.
  EXPECT_EQ(run_in_pieces(48000, 16000, input, 1, false), whole);
  EXPECT_EQ(run_in_pieces(48000, 16000, input, 1000, true), whole);
  EXPECT_EQ(run_in_pieces(48000, 16000, input, 1025, true), whole);
  EXPECT_EQ(whole.size(), 16259u);  // ceil(48777 / 3)
}

TEST(StreamResamplerTest, ClickLandsAtTheMatchingOutputTime) {
  std::vector<float> input(48000, 0.0F);
  input[4800] = 1.0F;
  auto r = StreamResampler::create(48000, 16000, 1, input.size()).value();
  ASSERT_TRUE(r.push(input));
  const auto out = std::move(r).finish().value();
  // Compared by magnitude, so a strong negative swing would count as the peak too.
  const auto peak = std::max_element(out.begin(), out.end(), [](float a, float b) { return std::abs(a) < std::abs(b); });
  // Input frame 4800 is 0.1 s at 48 kHz, which is frame 1600 at 16 kHz. Filter delay left in the
  // output would move the peak later.
  EXPECT_EQ(peak - out.begin(), 1600);
}

TEST(StreamResamplerTest, ToneKeepsItsLevelThroughConversion) {
  auto r = StreamResampler::create(44100, 16000, 1, 44100).value();
  ASSERT_TRUE(r.push(tone(44100, 44100, 440.0)));
  const auto out = std::move(r).finish().value();
  // The same tone generated directly at the target rate. Both start at phase zero, so a shift in
  // time would show up as an error just as a change of level would.
  const auto expected = tone(16000, 16000, 440.0);
  // Skip the edges, where the filter sees the stream's start and end.
  double worst = 0;
  for (std::size_t i = 200; i < 15800; ++i) worst = std::max(worst, std::abs(double(out[i]) - expected[i]));
  EXPECT_LT(worst, 1e-3);
}

TEST(StreamResamplerTest, EqualRatesPassThroughUncut) {
  auto r = StreamResampler::create(16000, 16000, 2, 0).value();
  EXPECT_TRUE(r.is_passthrough());
  ASSERT_TRUE(r.push(std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(r.take_output(), (std::vector<float>{1, 2, 3, 4}));
  ASSERT_TRUE(r.push(std::vector<float>{5, 6, 7}));  // not cut, even a partial frame
  // Only the second push comes back, because take_output has already emptied the first. Three
  // samples are one and a half stereo frames.
  EXPECT_EQ(std::move(r).finish().value(), (std::vector<float>{5, 6, 7}));
}

TEST(StreamResamplerTest, StreamWithoutInputGivesNothing) {
  auto r = StreamResampler::create(48000, 16000, 1, 0).value();
  // Finishing without a push is a success with an empty result, not an error.
  EXPECT_TRUE(std::move(r).finish().value().empty());
}

TEST(StreamResamplerTest, CreateRefusesZeroRatesAndChannels) {
  // Rate and channels are both zero here and the rate is the one reported, which fixes the order
  // of the checks. The next case shows that equal rates do not bypass the channel check.
  EXPECT_EQ(StreamResampler::create(0, 16000, 0, 0).error().message, "audio sample_rate must be greater than 0");
  EXPECT_EQ(StreamResampler::create(16000, 16000, 0, 0).error().message, "audio channels must be greater than 0");
  EXPECT_EQ(StreamResampler::create(16000, 0, 1, 0).error().message, "audio sample_rate must be greater than 0");
}

TEST(ConvertToSpecTest, MatchingSpecIsReturnedWithoutCopy) {
  auto audio = AudioBuffer::create(tone(1600, 16000, 300.0), 16000, 1).value();
  auto converted = AudioPreprocessor::convert_to_spec(audio, kEngineAudioSpec).value();
  // A borrowed result refers to the caller's buffer, so that buffer must outlive it.
  EXPECT_TRUE(converted.is_borrowed());
  EXPECT_EQ(&converted.get(), &audio);
}

TEST(ConvertToSpecTest, ChannelsMixThroughMono) {
  auto stereo = AudioBuffer::create({1.0F, 0.0F, 0.5F, -0.5F, 0.25F, 0.75F}, 16000, 2).value();
  auto mono = AudioPreprocessor::convert_to_spec(stereo, {16000, 1}).value();
  // Each frame becomes its mean: (1 + 0) / 2, (0.5 - 0.5) / 2 and (0.25 + 0.75) / 2. These values
  // are exact in binary, so no tolerance is needed.
  EXPECT_EQ(mono->samples(), (std::vector<float>{0.5F, 0.0F, 0.5F}));
  auto wide = AudioPreprocessor::convert_to_spec(*mono, {16000, 3}).value();
  EXPECT_EQ(wide->samples(), (std::vector<float>{0.5F, 0.5F, 0.5F, 0, 0, 0, 0.5F, 0.5F, 0.5F}));
  auto empty = AudioBuffer::create({}, 16000, 2).value();
  EXPECT_TRUE(AudioPreprocessor::convert_to_spec(empty, {16000, 1}).value()->empty());
}

TEST(ConvertToSpecTest, StereoSpeechAt44kBecomesTheChannelAverageAt16k) {
  const auto speech = test::read_wav(test::audio_dir() / "speech_44k_stereo.wav");
  ASSERT_EQ(speech.spec(), (AudioSpec{44100, 2}));
  auto converted = AudioPreprocessor::convert_to_spec(speech, kEngineAudioSpec).value();
  EXPECT_EQ(converted->spec(), kEngineAudioSpec);
  // Adding 44099 before the integer division by 44100 rounds the frame count up, the same rule as
  // for the stream.
  EXPECT_EQ(converted->frames(), (speech.frames() * 16000 + 44099) / 44100);

  // The same as mixing first and converting the mono signal on its own.
  auto mono44 = AudioPreprocessor::convert_to_spec(speech, {44100, 1}).value();
  auto mono16 = AudioPreprocessor::convert_to_spec(*mono44, kEngineAudioSpec).value();
  EXPECT_EQ(mono16->samples(), converted->samples());
}

TEST(ConvertToSpecTest, RefusesZeroTargets) {
  auto audio = AudioBuffer::create({0.0F}, 16000, 1).value();
  EXPECT_EQ(AudioPreprocessor::convert_to_spec(audio, {0, 1}).error().message,
            "audio sample_rate must be greater than 0");
  EXPECT_EQ(AudioPreprocessor::convert_to_spec(audio, {16000, 0}).error().message,
            "audio channels must be greater than 0");
}

}  // namespace
}  // namespace pmx::transcribe_core
