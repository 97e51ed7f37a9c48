// The pipeline end to end on the synthetic models and espeak-ng speech: the
// real detector, recognition engines and punctuation, built by the builder.
#include <gtest/gtest.h>

#include "transcribe_core/support/test_data.hpp"
#include "transcribe_core/asr/default_asr_engine_factory.hpp"
#include "transcribe_core/punctuation_engine/ct_transformer.hpp"
#include "transcribe_core/transcriber.hpp"
#include "transcribe_core/vad/fsmn_vad_engine.hpp"

namespace pmx::transcribe_core {
namespace {

// About a minute of speech: the test voices one after another, 2 s apart.
struct Recording {
  // All parts joined as one mono 16 kHz buffer, so a sample index divided by 16 gives
  // milliseconds.
  AudioBuffer audio;
  // How many files were laid into the audio. Tests expect the detector to find this many ranges.
  std::size_t utterances;
};

// Built once, on the first call, and shared by the tests after that, so the expected ranges and
// the transcript come from the same samples.
const Recording& recording() {
  static const Recording made = [] {
    const char* const files[] = {"voice_a_16k.wav", "voice_b_16k.wav", "speech_16k.wav"};
    std::vector<float> samples;
    std::size_t i = 0;
    // The length is checked before a file is added, so the last one goes in whole and the
    // recording ends at or beyond 960000 samples. On exit `i` equals the number of files added,
    // which becomes `utterances`.
    for (; samples.size() < 60 * 16000; ++i) {
      const AudioBuffer part = test::read_wav(test::audio_dir() / files[i % 3]);
      samples.insert(samples.end(), part.samples().begin(), part.samples().end());
      // 32000 zeros are 2 s at 16 kHz. They also follow the last file, so its speech ends in
      // silence like the others.
      samples.insert(samples.end(), 2 * 16000, 0.0F);
    }
    return Recording{AudioBuffer::create(std::move(samples), 16000, 1).value(), i};
  }();
  return made;
}

const AudioBuffer& minute_of_speech() { return recording().audio; }

// Only the recognition model changes between tests, so `type` and `asr_dir` must be given as a
// matching pair. The resolver gets no speaker model. A failed build is handed back, and the caller
// asserts on it before use.
CoreResult<Transcriber> build(AsrEngineType type, const std::string& asr_dir) {
  const auto models = test::models_dir();
  return TranscriberBuilder(type)
      .model_resolver(std::make_shared<StaticModelResolver>(VadModelPaths::from_dir(models / "vad"),
                                                            AsrModelPaths::from_dir(models / asr_dir),
                                                            PunctuationModelPaths::from_dir(models / "punc"),
                                                            std::nullopt))
      .vad_engine_factory(std::make_shared<DefaultVadEngineFactory>())
      .asr_engine_factory(std::make_shared<DefaultAsrEngineFactory>())
      .punctuation_engine_factory(std::make_shared<DefaultPunctuationEngineFactory>())
      .build();
}

// Runs the transcriber's own detector on the shared recording and drops ranges shorter than
// `min_ms`. What remains is what the pipeline should turn into segments, so the tests need no
// hard-coded times.
std::vector<SpeechRange> detector_ranges(const Transcriber& t, std::uint64_t min_ms) {
  const std::vector<SpeechRange> all = t.vad_engine->detect_segments(minute_of_speech()).value();
  std::vector<SpeechRange> kept;
  // The order check must come before the subtraction: `min_ms` is unsigned, so a range from 500 to
  // 400 would otherwise compare as a huge length and be kept.
  for (const SpeechRange& r : all)
    if (r.end_ms > r.start_ms && r.end_ms - r.start_ms >= min_ms) kept.push_back(r);
  return kept;
}

// Keeps just the newest report, which is enough to check how the run finished.
struct LastReport : CoreProgressReporter {
  CoreProgress last;
  ReportResult report(CoreProgress p) override {
    last = p;
    return {};
  }
};

TEST(PipelineModelsTest, SenseVoiceGivesOneLinePerDetectedRange) {
  auto transcriber = build(AsrEngineType::Kind::SenseVoice, "sensevoice");
  ASSERT_TRUE(transcriber.has_value()) << transcriber.error().message;
  const TranscribeOptions options;
  const auto ranges = detector_ranges(*transcriber, options.min_speech_ms);
  // One range per file must hold first, or matching segments to ranges by index below would mean
  // nothing.
  ASSERT_EQ(ranges.size(), recording().utterances);  // the pauses inside sentences are short

  LastReport reporter;
  auto result = transcriber->transcribe_with_options_and_progress(minute_of_speech(), options, reporter);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // This stops the test on a mismatch, because the loop indexes both lists with the same `i`.
  ASSERT_EQ(result->segments.size(), ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const TranscribeSegment& s = result->segments[i];
    EXPECT_EQ(s.text, "hello world") << i;  // timed path: no punctuation
    EXPECT_EQ(s.speaker, std::nullopt);
    // The start may lie up to 100 ms to either side of the detected start. The end is bounded by
    // the segment's own start and by the range end plus 100 ms, so text that finishes before the
    // range does is accepted.
    EXPECT_NEAR(static_cast<double>(s.start_ms), static_cast<double>(ranges[i].start_ms), 100.0) << i;
    EXPECT_GE(s.end_ms, s.start_ms) << i;
    EXPECT_LE(s.end_ms, ranges[i].end_ms + 100) << i;
  }
  EXPECT_EQ(reporter.last.stage, CoreProgressStage::Recognizing);
  EXPECT_EQ(reporter.last.done, reporter.last.total);
}

// Here the segment bounds must equal the detected range exactly, unlike the 100 ms allowance of
// the SenseVoice test, and the engine's unmarked text must survive in `raw_text`.
TEST(PipelineModelsTest, UntimedEnginePunctuatesEachRange) {
  auto transcriber = build(AsrEngineType::Kind::ParaformerEnglish, "paraformer_en");
  ASSERT_TRUE(transcriber.has_value()) << transcriber.error().message;
  const TranscribeOptions options;
  const auto ranges = detector_ranges(*transcriber, options.min_speech_ms);
  auto result = transcriber->transcribe_with_options_and_progress(minute_of_speech(), options, noop_progress_reporter());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ(result->segments.size(), ranges.size());
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const TranscribeSegment& s = result->segments[i];
    EXPECT_EQ(s.raw_text, "hello world") << i;
    EXPECT_NE(s.text, s.raw_text) << i;  // the punctuation model marked it
    EXPECT_EQ(s.start_ms, ranges[i].start_ms) << i;
    EXPECT_EQ(s.end_ms, ranges[i].end_ms) << i;
  }
}

// Audio without speech is reported as an error with `no_speech` set, not as a successful result
// with no segments.
TEST(PipelineModelsTest, SilenceIsNoSpeech) {
  auto transcriber = build(AsrEngineType::Kind::SenseVoice, "sensevoice");
  ASSERT_TRUE(transcriber.has_value());
  auto result = transcriber->transcribe_with_options_and_progress(test::read_wav(test::audio_dir() / "silence_16k.wav"),
                                                                  TranscribeOptions{}, noop_progress_reporter());
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().no_speech);
}

}  // namespace
}  // namespace pmx::transcribe_core
