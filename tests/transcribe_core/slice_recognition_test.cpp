/*
 * Tests the way from a slice of audio to transcript segments: splitting it to the engine's input
 * limit, recognising each piece, dropping blank text, punctuating and assigning a speaker. The
 * free functions are checked first with plain values, then recognize_slice runs against fake
 * engines whose answers depend on the call number. The fakes record what they received, and
 * captured logs show which path was taken. Engines that return plain text and engines that return
 * timed tokens follow different rules for lines, punctuation and speakers, so the timed path has
 * its own test.
 */
#include "transcribe_core/slice_recognition.hpp"

#include <gtest/gtest.h>

#include "pipeline_fakes.hpp"
#include "support/log_capture.hpp"

namespace pmx::transcribe_core {
namespace {

using fakes::err;
using fakes::zeros;

// Comparable summary of a piece, so that a whole split can be checked with one equality. The
// sample count covers all channels interleaved: 320 stereo values at 16 kHz are 10 ms.
struct PieceShape {
  std::size_t samples;
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  bool operator==(const PieceShape&) const = default;
};

std::vector<PieceShape> shapes(const std::vector<AsrPiece>& pieces) {
  std::vector<PieceShape> out;
  for (const AsrPiece& p : pieces) out.push_back({p.audio.samples().size(), p.range.start_ms, p.range.end_ms});
  return out;
}

TEST(SplitAsrAudioTest, PiecesAreNearEqualOnWholeMilliseconds) {
  struct Case {
    std::size_t samples;
    std::uint16_t channels;
    std::optional<std::size_t> limit;
    TranscribeSegmentRange range;
    std::vector<PieceShape> expected;
  };
  // Piece lengths are rounded up to whole milliseconds and the last piece takes what is left. For
  // 400001 samples the audio lasts just over 25000 ms and counts as 25001; two pieces give 12501
  // ms, which is 200016 samples, and 199985 remain. For 1000000 samples, 62500 ms in three pieces
  // gives 20834, 20834 and 20832 ms.
  const Case cases[] = {
      {640000, 1, std::nullopt, {1000, 41000}, {{640000, 1000, 41000}}},
      {640000, 1, 400000, {1000, 41000}, {{320000, 1000, 21000}, {320000, 21000, 41000}}},
      {400000, 1, 400000, {0, 25000}, {{400000, 0, 25000}}},
      {400001, 1, 400000, {5000, 30001}, {{200016, 5000, 17501}, {199985, 17501, 30001}}},
      {1000000, 1, 400000, {0, 62500}, {{333344, 0, 20834}, {333344, 20834, 41668}, {333312, 41668, 62500}}},
      // Stereo: 32 interleaved samples per millisecond; the limit is rounded down to 96.
      {320, 2, 100, {0, 10}, {{96, 0, 3}, {96, 3, 6}, {96, 6, 9}, {32, 9, 10}}},
  };
  for (const Case& c : cases) {
    auto pieces = split_asr_audio(zeros(c.samples, 16000, c.channels), c.range, c.limit);
    ASSERT_TRUE(pieces.has_value());
    EXPECT_EQ(shapes(*pieces), c.expected) << c.samples << " samples, limit " << c.limit.value_or(0);
  }
}

TEST(SplitAsrAudioTest, RefusesLimitsBelowOneMillisecond) {
  // At 999 Hz a millisecond holds less than one sample, so no cut could fall on a whole
  // millisecond.
  EXPECT_EQ(split_asr_audio(zeros(2000, 999), {0, 2002}, 1000).error().message,
            "ASR sample rate is too small for millisecond boundaries");
  // 16 kHz needs 16 samples per millisecond; a limit of 15 rounds down to nothing.
  EXPECT_EQ(split_asr_audio(zeros(2000), {0, 125}, 15).error().message, "ASR input limit is too small");
}

TEST(SpeakerByOverlapTest, LargestOverlapWinsTiesGoToTheLater) {
  // The turns overlap between 4000 and 5000, so a range can count for both. The range 1000-4500
  // has 3500 ms with speaker 0 and 500 ms with speaker 1.
  const std::vector<SpeakerSegment> ab = {{0, 5000, 0}, {4000, 10000, 1}};
  EXPECT_EQ(speaker_by_overlap(ab, {3000, 6000}), 1U);  // 2000 each
  EXPECT_EQ(speaker_by_overlap(ab, {1000, 4500}), 0U);
  EXPECT_EQ(speaker_by_overlap(ab, {10000, 12000}), std::nullopt);  // touching is no overlap
  EXPECT_EQ(speaker_by_overlap({}, {0, 1000}), std::nullopt);
}

TEST(EmptyTextFilterTest, KeepsSegmentsWithALetterOrDigit) {
  std::vector<TranscribeSegment> segments;
  // Letters and digits are meant in the Unicode sense: Chinese, Korean and an Arabic-Indic digit
  // stay, while the ideographic full stop goes like ASCII punctuation.
  for (const char* text : {"。", "7", "  ", "你", "!?", "a", "٣", "", "안"})
    segments.push_back({std::nullopt, text, text, 0, 0});
  std::vector<std::string> kept;
  for (const auto& s : keep_segments_with_text(segments)) kept.push_back(s.text);
  EXPECT_EQ(kept, (std::vector<std::string>{"7", "你", "a", "٣", "안"}));
}

// Holds the fakes and options that a test adjusts before calling run. GoogleTest builds a new
// fixture for each test, but several runs inside one test share the recorded calls and any changed
// option.
class RecognizeSliceTest : public ::testing::Test {
 protected:
  std::shared_ptr<fakes::FakeAsr> asr = std::make_shared<fakes::FakeAsr>();
  std::shared_ptr<fakes::FakePunctuation> punctuation = std::make_shared<fakes::FakePunctuation>();
  TranscribeOptions options;

  // The engines are shared pointers, so each new Transcriber still reports to the fixture's own
  // fakes.
  Transcriber transcriber() const {
    Transcriber t;
    t.asr_engine = asr;
    t.punctuation_engine = punctuation;
    return t;
  }
  CoreResult<std::vector<TranscribeSegment>> run(AudioBuffer audio, TranscribeSegmentRange range,
                                                 std::optional<std::size_t> speaker = std::nullopt,
                                                 const std::vector<SpeakerSegment>& speakers = {}) {
    // The slice index 4 is zero-based; log lines show it as index=5.
    return transcriber().recognize_slice(speaker, std::move(audio), range, speakers, options, 4);
  }
};

TEST_F(RecognizeSliceTest, UntimedPiecesAreTrimmedPunctuatedAndTimed) {
  asr->limit = 400000;
  asr->answer = [](std::size_t call, const AudioBuffer&) -> CoreResult<std::string> {
    return call == 0 ? " 你好\n" : "世界";
  };
  pmx::test::LogCapture logs;
  auto segments = run(zeros(640000), {1000, 41000});
  ASSERT_TRUE(segments.has_value());
  EXPECT_EQ(asr->calls, (std::vector<std::size_t>{320000, 320000}));
  EXPECT_EQ(*segments, (std::vector<TranscribeSegment>{{std::nullopt, "你好", "你好。", 1000, 21000},
                                                       {std::nullopt, "世界", "世界。", 21000, 41000}}));
  EXPECT_TRUE(logs.contains("[transcribe_core][segment] asr_done index=5 elapsed_ms="));
  // Length in bytes before trimming: a space, two characters of three UTF-8 bytes each and a
  // newline make 8.
  EXPECT_TRUE(logs.contains("raw_len=8"));
  EXPECT_TRUE(logs.contains("[transcribe_core][segment] punct_done index=5 elapsed_ms="));
}

TEST_F(RecognizeSliceTest, BlankTextGivesNoSegmentAndOneWarning) {
  // U+3000 is the ideographic space, so trimming has to cover more than ASCII blanks.
  asr->answer = [](std::size_t, const AudioBuffer&) -> CoreResult<std::string> { return " \u3000 "; };
  pmx::test::LogCapture logs;
  auto segments = run(zeros(16000), {0, 1000});
  ASSERT_TRUE(segments.has_value());
  EXPECT_TRUE(segments->empty());
  std::size_t warnings = 0;
  // Counts every warning, not just the expected one, so a second warning from any source fails the
  // test.
  for (const auto& r : logs.records())
    if (r.level == log::Level::Warn) {
      ++warnings;
      EXPECT_TRUE(r.message.starts_with("[transcribe_core][segment] asr_empty index=5 elapsed_ms=")) << r.message;
    }
  EXPECT_EQ(warnings, 1U);
}

TEST_F(RecognizeSliceTest, RecognitionErrorsAreSkippedOrReturnedAsOptionsSay) {
  // 48000 samples make three one-second pieces; the middle one, call 1, fails.
  asr->limit = 16000;
  asr->answer = [](std::size_t call, const AudioBuffer&) -> CoreResult<std::string> {
    if (call == 1) return std::unexpected(err("ONNX 推理失败: boom"));
    return "好";
  };
  {
    pmx::test::LogCapture logs;
    auto segments = run(zeros(48000), {0, 3000});
    ASSERT_TRUE(segments.has_value());
    EXPECT_EQ(segments->size(), 2U);
    EXPECT_TRUE(logs.contains("[transcribe_core][segment] asr_failed index=5 elapsed_ms="));
    EXPECT_FALSE(logs.contains("boom"));  // the engine's message is not logged on this path
  }
  options.continue_on_asr_error = false;
  // The failure expected below needs the call number to start again at 0. Counting on from the
  // first run, the calls would be 3, 4 and 5 and none would fail.
  asr->calls.clear();
  auto failed = run(zeros(48000), {0, 3000});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "ONNX 推理失败: boom");
  EXPECT_EQ(asr->calls.size(), 2U);  // stops at the failing piece
}

TEST_F(RecognizeSliceTest, PunctuationErrorsKeepTheRawTextOrFail) {
  punctuation->fail = true;
  auto kept = run(zeros(16000), {0, 1000});
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 1U);
  // The fake normally adds a full stop, so equal texts show that the raw text was kept.
  EXPECT_EQ((*kept)[0].text, (*kept)[0].raw_text);

  options.keep_raw_text_on_punctuation_error = false;
  auto failed = run(zeros(16000), {0, 1000});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "punctuation broke");
}

TEST_F(RecognizeSliceTest, SpeakerIsGivenOrChosenByOverlapOfTheWholeRange) {
  const std::vector<SpeakerSegment> speakers = {{0, 5000, 0}, {4000, 10000, 1}};
  asr->limit = 16000;  // one-second pieces; the first lies in speaker 0's turn alone
  // Over 3000-6000 both speakers have 2000 ms, and the tie goes to speaker 1. All three pieces
  // must carry that choice; choosing piece by piece would give speaker 0 for 3000-4000.
  auto chosen = run(zeros(48000), {3000, 6000}, std::nullopt, speakers);
  ASSERT_TRUE(chosen.has_value());
  ASSERT_EQ(chosen->size(), 3U);
  for (const auto& s : *chosen) EXPECT_EQ(s.speaker, 1U);

  // Speaker 7 is not in the list: a given speaker is used as it is, without looking at overlaps.
  auto given = run(zeros(48000), {3000, 6000}, 7, speakers);
  ASSERT_TRUE(given.has_value());
  for (const auto& s : *given) EXPECT_EQ(s.speaker, 7U);
}

TEST_F(RecognizeSliceTest, SliceIsConvertedForTheEngine) {
  // One second of stereo at 8 kHz is 16000 interleaved values, the same number the engine receives
  // after conversion. The comparison of the spec is therefore what proves the conversion.
  auto segments = run(zeros(8000 * 2, 8000, 2), {0, 1000});
  ASSERT_TRUE(segments.has_value());
  ASSERT_EQ(asr->specs.size(), 1U);
  EXPECT_EQ(asr->specs[0], kEngineAudioSpec);
  EXPECT_EQ(asr->calls[0], 16000U);
}

TEST(RecognizeSliceTimedTest, TokensBecomeLinesOnTheRunsTimeLine) {
  auto asr = std::make_shared<fakes::FakeTimedAsr>();
  asr->limit = 400000;
  asr->answer = [](std::size_t call) -> CoreResult<std::vector<TimedToken>> {
    if (call == 1) return std::unexpected(err("ONNX 推理失败: boom"));
    // Token times count from the start of the piece. The first piece starts at 10000, so the token
    // at 100 begins its line at 10100. The full stop closes that line, which lasts until the next
    // token at 10900; the last line has no token after it and ends 1000 ms after its start.
    return std::vector<TimedToken>{{"你", 100}, {"好", 300}, {"。", 500}, {"再", 900}};
  };
  Transcriber t;
  t.asr_engine = asr;
  t.punctuation_engine = std::make_shared<fakes::FakePunctuation>();
  TranscribeOptions options;
  options.language = TranscribeLanguage::Zh;
  // Speaker 3 covers the whole range, so an empty speaker in the result shows that overlap is not
  // consulted for timed tokens.
  const std::vector<SpeakerSegment> speakers = {{0, 100000, 3}};

  pmx::test::LogCapture logs;
  auto segments = t.recognize_slice(std::nullopt, fakes::zeros(640000), {10000, 50000}, speakers, options, 0);
  ASSERT_TRUE(segments.has_value());
  // Lines of the first piece only (the second failed); no speaker by overlap, no punctuation.
  EXPECT_EQ(*segments, (std::vector<TranscribeSegment>{{std::nullopt, "你好。", "你好。", 10100, 10900},
                                                       {std::nullopt, "再", "再", 10900, 11900}}));
  EXPECT_EQ(asr->languages, (std::vector<TranscribeLanguage>{TranscribeLanguage::Zh, TranscribeLanguage::Zh}));
  EXPECT_TRUE(logs.contains("[transcribe_core][segment] timed_asr_done index=1 start_ms=10000 end_ms=30000 lines=2 elapsed_ms="));
  EXPECT_TRUE(logs.contains("[transcribe_core][segment] timed_asr_failed index=1 elapsed_ms="));
  // Unlike the path for untimed text, this one logs the engine's own message.
  EXPECT_TRUE(logs.contains("action=continue detail=ONNX 推理失败: boom"));

  auto given = t.recognize_slice(5, fakes::zeros(16000), {0, 1000}, speakers, options, 0);
  ASSERT_TRUE(given.has_value());
  for (const auto& s : *given) EXPECT_EQ(s.speaker, 5U);
}

}  // namespace
}  // namespace pmx::transcribe_core
