/*
 * Runs the shared behaviour of the engine interfaces against small fakes that stand in for real
 * models. The fake speech detector hands out streams that log the size of each push, and a
 * recorder collects progress reports; together they show how a buffer is cut, when progress is
 * reported and where a failure stops the run. The other tests cover the punctuation engine that
 * changes nothing, diarization with and without a reporter, and the callback and no-op reporters.
 */
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "transcribe_core/punctuation_engine/punctuation_engine.hpp"
#include "transcribe_core/speaker_diarization.hpp"
#include "transcribe_core/vad/vad_engine.hpp"

namespace pmx::transcribe_core {
namespace {

// Reports one range per push covering the samples it saw (in ms at 16 kHz),
// and one closing range from finish.
struct FakeStream : VadStream {
  // Points into the FakeVad that made the stream, so the log can be read after the stream is gone.
  // The FakeVad must outlive the stream.
  std::vector<std::size_t>* pushes;
  std::size_t seen = 0;
  // Counted from 1, and compared after the push is logged, so the failing push is in the log as
  // well.
  std::optional<std::size_t> fail_on_push;
  explicit FakeStream(std::vector<std::size_t>* p) : pushes(p) {}
  SpeechRanges push(std::span<const float> samples) override {
    pushes->push_back(samples.size());
    if (fail_on_push && pushes->size() == *fail_on_push) return std::unexpected(TranscribeCoreError::from("boom"));
    // 16 samples make one millisecond at 16 kHz: a first push of 960000 samples gives the range 0
    // to 60000.
    const std::uint64_t start = seen / 16;
    seen += samples.size();
    return std::vector<SpeechRange>{{start, seen / 16}};
  }
  // Starts where the last push ended and lasts 1 ms. A stream without input still yields {0, 1},
  // so an empty buffer gives one range.
  SpeechRanges finish() override { return std::vector<SpeechRange>{{seen / 16, seen / 16 + 1}}; }
};

struct FakeVad : VadEngine {
  // Mutable because stream() is const yet its streams must write here. It is not cleared between
  // streams, so a test that counts pushes needs a fresh FakeVad.
  mutable std::vector<std::size_t> pushes;
  std::optional<std::size_t> fail_on_push;
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  std::expected<std::unique_ptr<VadStream>, TranscribeCoreError> stream() const override {
    auto s = std::make_unique<FakeStream>(&pushes);
    s->fail_on_push = fail_on_push;
    return s;
  }
};

struct Recorder : CoreProgressReporter {
  std::vector<CoreProgress> reports;
  // Counted from 1; the refused report is recorded before the error is returned.
  std::optional<std::size_t> fail_at;
  ReportResult report(CoreProgress p) override {
    reports.push_back(p);
    if (fail_at && reports.size() == *fail_at) return std::unexpected(TranscribeCoreError::from("cancelled"));
    return {};
  }
};

AudioBuffer silence(std::size_t n) { return AudioBuffer::create(std::vector<float>(n, 0.0F), 16000, 1).value(); }

TEST(VadEngineTest, WholeBufferIsFedInPiecesWithOneReportEach) {
  constexpr auto S = CoreProgressStage::DetectingSpeech;
  struct Case {
    std::size_t samples;
    std::vector<std::size_t> pushes;
    std::vector<CoreProgress> reports;
  };
  // A piece holds at most 960000 samples, one minute at 16 kHz, so one sample more makes a second
  // piece of 1. Each report gives the samples done so far and the total; an empty buffer causes
  // neither a push nor a report.
  const Case cases[] = {
      {0, {}, {}},
      {1000, {1000}, {{1000, 1000, S}}},
      {960000, {960000}, {{960000, 960000, S}}},
      {960001, {960000, 1}, {{960000, 960001, S}, {960001, 960001, S}}},
  };
  for (const auto& c : cases) {
    FakeVad vad;
    Recorder recorder;
    test::LogCapture logs;
    auto ranges = vad.detect_segments_with_progress(silence(c.samples), recorder).value();
    EXPECT_EQ(vad.pushes, c.pushes);
    EXPECT_EQ(recorder.reports, c.reports);
    EXPECT_EQ(ranges.size(), c.pushes.size() + 1);  // push ranges, then the closing one
    // Only the text up to the elapsed time is matched, since the time itself varies from run to
    // run.
    EXPECT_TRUE(logs.contains(fmt::format("[transcribe_core][vad] detection_done segments={} elapsed_ms=",
                                          ranges.size())));
  }
}

TEST(VadEngineTest, RangesComeInOrderAndTheDefaultUsesNoReporter) {
  FakeVad vad;
  const auto ranges = vad.detect_segments(silence(960000 + 16000)).value();
  // 976000 samples are cut into 960000 and 16000, which are 60000 ms and 1000 ms, followed by the
  // closing millisecond.
  EXPECT_EQ(ranges, (std::vector<SpeechRange>{{0, 60000}, {60000, 61000}, {61000, 61001}}));
}

TEST(VadEngineTest, PushOrReportFailureEndsTheRunWithoutRanges) {
  FakeVad failing;
  failing.fail_on_push = 2;
  Recorder recorder;
  EXPECT_EQ(failing.detect_segments_with_progress(silence(960001), recorder).error().message, "boom");
  // The one report belongs to the first push. The second push failed, so no progress is reported
  // for it.
  EXPECT_EQ(recorder.reports.size(), 1u);

  FakeVad vad;
  Recorder cancelling;
  cancelling.fail_at = 1;
  EXPECT_EQ(vad.detect_segments_with_progress(silence(960001), cancelling).error().message, "cancelled");
  EXPECT_EQ(vad.pushes.size(), 1u);  // nothing pushed after the failed report
}

TEST(PunctuationEngineTest, NoopReturnsTheTextUnchanged) {
  const NoopPunctuationEngine noop;
  for (const char* text : {"", "  hello world ", "你好世界", "a,b"}) EXPECT_EQ(noop.punctuate(text).value(), text);
}

struct FixedSpeakers : SpeakerDiarizationEngine {
  // Counts the runs that got past their progress report, whichever reporter was passed in.
  mutable int reports = 0;
  AudioSpec input_spec() const override { return kEngineAudioSpec; }
  SpeakerSegments diarize_with_progress(const AudioBuffer&, std::span<const TranscribeSegmentRange> ranges,
                                        CoreProgressReporter& reporter) const override {
    if (!reporter.report({1, 1, CoreProgressStage::EmbeddingSpeakers})) return std::unexpected(TranscribeCoreError::from("x"));
    ++reports;
    std::vector<SpeakerSegment> out;
    for (std::size_t i = 0; i < ranges.size(); ++i) out.push_back({ranges[i].start_ms, ranges[i].end_ms, i % 2});
    return out;
  }
};

TEST(SpeakerDiarizationEngineTest, DiarizeIsDiarizeWithProgressWithoutReporting) {
  FixedSpeakers engine;
  const std::vector<TranscribeSegmentRange> ranges{{0, 1000}, {1000, 2500}};
  Recorder recorder;
  const auto with = engine.diarize_with_progress(silence(16000), ranges, recorder).value();
  EXPECT_EQ(engine.diarize(silence(16000), ranges).value(), with);
  EXPECT_EQ(recorder.reports.size(), 1u);
  // The second count comes from diarize(), which shows that it runs diarize_with_progress. The
  // recorder still holds one report, so that run used another reporter.
  EXPECT_EQ(engine.reports, 2);
}

TEST(ProgressTest, CallbackAndNoopReporters) {
  EXPECT_TRUE(noop_progress_reporter().report({1, 2, CoreProgressStage::Recognizing}));
  std::vector<CoreProgress> seen;
  CallbackProgressReporter callback([&](CoreProgress p) -> ReportResult {
    seen.push_back(p);
    return std::unexpected(TranscribeCoreError::from("stop"));
  });
  // The callback's own error reaches the caller of report(), which is how a callback can cancel a
  // run.
  EXPECT_EQ(callback.report({3, 4, CoreProgressStage::ClusteringSpeakers}).error().message, "stop");
  EXPECT_EQ(seen, (std::vector<CoreProgress>{{3, 4, CoreProgressStage::ClusteringSpeakers}}));
}

}  // namespace
}  // namespace pmx::transcribe_core
