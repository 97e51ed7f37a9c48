// The live recogniser against a fake engine: filtering, numerals, failures
// and the order of its reports.
#include "live_recording/recognizer.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"
#include "transcribe_core/pipeline_fakes.hpp"

namespace pmx::live_recording {
namespace {

namespace tc = transcribe_core;

// Members initialise in declaration order, so app and failures exist before board, whose callback
// captures this and appends to failures. Everything runs on the test's own thread: once run()
// returns, events and counters can be checked without waiting.
struct RecognizerRig : ::testing::Test {
  std::shared_ptr<test::FakeAppHandle> app = std::make_shared<test::FakeAppHandle>();
  std::vector<std::string> failures;
  std::shared_ptr<Board> board =
      std::make_shared<Board>(app, [this](std::string_view code) { failures.emplace_back(code); });
  std::shared_ptr<tc::fakes::FakeAsr> asr = std::make_shared<tc::fakes::FakeAsr>();
  // Counts attempts, failed ones included, and is not reset between run() calls.
  int acquires = 0;

  // Every lease shares the rig's one asr, so an answer set by a test applies whether the lease was
  // handed in or acquired later.
  model::TranscriberLease lease() {
    tc::Transcriber t;
    t.vad_engine = std::make_shared<tc::fakes::FakeVad>();
    t.asr_engine = asr;
    t.punctuation_engine = std::make_shared<tc::fakes::FakePunctuation>();
    return model::TranscriberLease{t, std::make_shared<int>(0)};
  }

  // Runs the recogniser over `jobs` and waits for its end.
  void run(std::vector<Job> jobs, bool with_lease = true, bool acquire_fails = false,
           tc::TranscribeOptions options = {}) {
    // All jobs are counted and queued before the recogniser starts, which makes the pending
    // numbers predictable: with three jobs the first report already shows 2.
    board->open();
    auto [tx, rx] = channel<Job>();
    for (auto& job : jobs) {
      board->segment_queued();
      tx.try_send(std::move(job));
    }
    { auto closed = std::move(tx); }
    // The sender is gone by this point, so the recogniser finds the channel closed after the last
    // job. A sender kept alive here would leave this thread waiting on itself.
    RecognizerInputs in{board,
                        [this, acquire_fails]() -> std::expected<model::TranscriberLease, model::ModelError> {
                          ++acquires;
                          if (acquire_fails) return std::unexpected(model::ModelError::default_not_ready());
                          return lease();
                        },
                        with_lease ? std::optional(lease()) : std::nullopt, options, std::move(rx)};
    run_recognizer(std::move(in));
  }

  // Filters on the payload's type, not the event name, and keeps the order of sending.
  std::vector<Json> events(std::string_view type) const {
    std::vector<Json> out;
    for (const auto& [name, payload] : app->events())
      if (payload["type"] == type) out.push_back(payload);
    return out;
  }
};

Job job(std::uint64_t start_ms, std::uint64_t end_ms) {
  // 16 samples per millisecond, so job(1200, 1800) carries 9600. end_ms must not be below
  // start_ms, because the unsigned difference would wrap.
  return {std::vector<float>((end_ms - start_ms) * 16, 0.1f), start_ms, end_ms};
}

TEST_F(RecognizerRig, ReportsSegmentsInCutOrderWithDigits) {
  asr->answer = [](std::size_t call, const tc::AudioBuffer&) -> tc::CoreResult<std::string> {
    // Indexed by the engine's call number, so this answer serves three jobs at most.
    const char* texts[] = {"我有三百五十个苹果", "，。", "第二句"};
    return texts[call];
  };
  run({job(0, 1000), job(1200, 1800), job(2000, 2600)});
  const auto segments = events("segment");
  ASSERT_EQ(segments.size(), 2u);
  // The numeral is rewritten as digits and a full stop is added, neither of which the engine's
  // text had.
  EXPECT_EQ(segments[0]["segment"]["text"], "我有350个苹果。");
  EXPECT_EQ(segments[0]["segment"]["startMs"], 0);
  EXPECT_EQ(segments[0]["pendingSegments"], 2);
  EXPECT_EQ(segments[1]["segment"]["text"], "第二句。");
  EXPECT_EQ(segments[1]["pendingSegments"], 0);
  // The punctuation-only job: a "progress" with level 0 instead.
  const auto progress = events("progress");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0]["level"], 0.0);
  // The job without words still leaves the queue, so pending falls 2, 1, 0 over the three reports.
  EXPECT_EQ(progress[0]["pendingSegments"], 1);
  EXPECT_EQ(board->segments().size(), 2u);
}

TEST_F(RecognizerRig, FailuresWarnEachTimeAndReportOnce) {
  asr->answer = [](std::size_t, const tc::AudioBuffer&) -> tc::CoreResult<std::string> {
    return std::unexpected(tc::TranscribeCoreError::from("engine broke"));
  };
  test::LogCapture logs;
  tc::TranscribeOptions strict;
  strict.continue_on_asr_error = false;  // file tasks skip a failed piece; make it fail the job
  run({job(0, 500), job(600, 1100)}, true, false, strict);
  int warnings = 0;
  for (const auto& m : logs.messages())
    if (m.find("[recording][recognizer] segment_failed") != std::string::npos) ++warnings;
  // Both jobs log a warning, yet the error event and the failure callback below fire once for the
  // pair.
  EXPECT_EQ(warnings, 2);
  EXPECT_TRUE(logs.contains("segment_failed start_ms=0 end_ms=500 action=skip error=engine broke"));
  EXPECT_EQ(events("error").size(), 1u);
  EXPECT_EQ(events("error")[0]["code"], "415014");
  EXPECT_EQ(failures, std::vector<std::string>{"415014"});
  // Audio that failed to transcribe still counts as speech, and failed jobs are taken off the
  // pending count too.
  EXPECT_TRUE(board->has_speech());
  EXPECT_EQ(board->snapshot()->pending_segments, 0u);
}

TEST_F(RecognizerRig, WithoutALeaseEachJobTriesToAcquire) {
  test::LogCapture logs;
  run({job(0, 500), job(600, 1100)}, /*with_lease=*/false, /*acquire_fails=*/true);
  // One failed acquire does not end the run: the second job tries again.
  EXPECT_EQ(acquires, 2);
  EXPECT_TRUE(logs.contains("[recording][recognizer] model_reload_failed code="));
  EXPECT_EQ(events("segment").size(), 0u);

  run({job(0, 500)}, /*with_lease=*/false);
  // Continues from the 2 above, so 3 means a single acquire in this run.
  EXPECT_EQ(acquires, 3);
  EXPECT_EQ(events("segment").size(), 1u);
}

}  // namespace
}  // namespace pmx::live_recording
