// The progress table of a running task and the choice of a failed pipeline's error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "task/transcription_service.hpp"
#include "task/transcription_worker.hpp"

namespace pmx::task {
namespace {

using transcribe_core::CoreProgress;
using transcribe_core::CoreProgressStage;
using Stage = CoreProgressStage;

// The values fit 1 + decoder * 14 / 100 rounded down, with the decoder's figure capped at 100: 50
// gives 1 + 7 = 8, 99 gives 1 + 13 = 14, and 200 ends at 15 like 100.
TEST(ProgressTable, DecoderPercents) {
  for (const auto& [decoder, task] : std::vector<std::pair<int, int>>{{0, 1}, {50, 8}, {99, 14}, {100, 15}, {200, 15}}) {
    EXPECT_EQ(decode_percent(static_cast<std::uint8_t>(decoder)), task) << decoder;
  }
}

TEST(ProgressTable, CoreStagesWithinTheirBounds) {
  struct Case {
    CoreProgress progress;
    bool speakers;
    int percent;
    TaskStage stage;
    std::string_view message;
  };
  // Each stage fills its own range by done / total, rounded down. Embedding runs from 20 to 57, so
  // 5 of 10 gives 20 + 18 = 38, and a total of 0 counts as finished, 57. Recognition ends at 98
  // and starts lower without speakers, hence 59 instead of 78 at the half. The SIZE_MAX rows would
  // wrap if done were multiplied in size_t, and a double would round SIZE_MAX - 1 up to the total
  // and give 98.
  const std::vector<Case> cases = {
      {{0, 10, Stage::DetectingSpeech}, false, 18, TaskStage::DetectingSpeech, "检测语音中"},
      {{5, 10, Stage::EmbeddingSpeakers}, true, 38, TaskStage::Diarizing, "区分说话人中"},
      {{10, 10, Stage::EmbeddingSpeakers}, true, 57, TaskStage::Diarizing, "区分说话人中"},
      // Without speaker separation the speaker stages stay at the end of detection.
      {{0, 0, Stage::EmbeddingSpeakers}, false, 20, TaskStage::DetectingSpeech, "检测语音中"},
      {{0, 1, Stage::EmbeddingSpeakers}, false, 20, TaskStage::DetectingSpeech, "检测语音中"},
      {{1, 1, Stage::ClusteringSpeakers}, false, 20, TaskStage::DetectingSpeech, "检测语音中"},
      {{0, 1, Stage::EmbeddingSpeakers}, true, 20, TaskStage::Diarizing, "区分说话人中"},
      {{3, 0, Stage::EmbeddingSpeakers}, true, 57, TaskStage::Diarizing, "区分说话人中"},
      {{1, 1, Stage::ClusteringSpeakers}, true, 58, TaskStage::Diarizing, "整理说话人中"},
      {{1, 2, Stage::Recognizing}, true, 78, TaskStage::Transcribing, "识别中"},
      {{1, 2, Stage::Recognizing}, false, 59, TaskStage::Transcribing, "识别中"},
      {{SIZE_MAX, SIZE_MAX, Stage::Recognizing}, false, 98, TaskStage::Transcribing, "识别中"},
      {{SIZE_MAX - 1, SIZE_MAX, Stage::Recognizing}, false, 97, TaskStage::Transcribing, "识别中"},
  };
  for (const auto& c : cases) {
    const auto [percent, stage, message] = TaskCoreProgressReporter::row(c.progress, c.speakers);
    EXPECT_EQ(percent, c.percent) << c.progress.done << "/" << c.progress.total;
    EXPECT_EQ(stage, c.stage);
    EXPECT_EQ(message, c.message);
  }
}

// Accepts every report, so the outcome below depends on the core reporter alone.
struct NullReporter final : TranscriptionProgressReporter {
  std::expected<void, std::string> report(std::uint8_t, TaskStage, std::string) override { return {}; }
};

TEST(ProgressTable, AFailedPipelineIsNamedByItsLastStage) {
  using K = TranscriptionError::Kind;
  const auto error = transcribe_core::TranscribeCoreError::from("boom");
  struct Case {
    std::optional<Stage> last;
    K kind;
  };
  const std::vector<Case> cases = {{std::nullopt, K::InferenceFailed},
                                   {Stage::DetectingSpeech, K::SpeechDetectionFailed},
                                   {Stage::EmbeddingSpeakers, K::SpeakerDiarizationFailed},
                                   {Stage::ClusteringSpeakers, K::SpeakerDiarizationFailed},
                                   {Stage::Recognizing, K::RecognitionFailed}};
  for (const auto& c : cases) {
    NullReporter sink;
    TaskCoreProgressReporter core(sink, true);
    if (c.last) {
      // Reaching a stage is enough, finished or not: 0 of 1 is reported, and the later failure
      // takes its kind from that stage. With no report at all the kind is InferenceFailed.
      ASSERT_TRUE(core.report({0, 1, *c.last}));
    }
    const auto chosen = core.failure(error);
    EXPECT_EQ(chosen.kind(), c.kind);
    EXPECT_EQ(chosen.detail(), "boom");
    // Missing speech keeps its own kind whatever stage was last reported.
    EXPECT_EQ(core.failure(transcribe_core::TranscribeCoreError::no_speech_detected()).kind(), K::NoSpeech);
  }
}

TEST(WorkerProgressReporter, SendsOnlyWhatChangedAndShowsTheStoredPercent) {
  auto store = std::make_shared<TaskStore>();
  SubmitFile file;
  file.file_path = "/a.wav";
  auto task = TranscriptionTask::create(file, TaskSource::Gui).value();
  // The id is read before the task is moved into the store.
  const auto id = task.id();
  store->insert(std::move(task));
  store->start(id);
  std::vector<Json> sent;
  bool fail_emit = false;
  TaskEventPublisher events([&](std::string_view, const Json& payload) -> std::expected<void, std::string> {
    if (fail_emit) return std::unexpected(std::string("main loop gone"));
    sent.push_back(payload);
    return {};
  });
  WorkerProgressReporter reporter(id, store, events);
  ASSERT_TRUE(reporter.report(40, TaskStage::Decoding, "解码音频中"));
  // Same percent, stage and message as before: the call succeeds but nothing is sent.
  ASSERT_TRUE(reporter.report(40, TaskStage::Decoding, "解码音频中"));
  EXPECT_EQ(sent.size(), 1u);
  ASSERT_TRUE(reporter.report(40, TaskStage::Decoding, "音频解码完成"));
  // The stored percent does not go back: 15 is lower than 40, so the event carries the new stage
  // and message with 40.
  ASSERT_TRUE(reporter.report(15, TaskStage::LoadingModel, "加载转录模型"));
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent.back()["task"]["progress"], 40);
  EXPECT_EQ(sent.back()["task"]["stage"], "loading_model");

  fail_emit = true;
  EXPECT_EQ(reporter.report(50, TaskStage::Decoding, "x").error(), "main loop gone");
  fail_emit = false;
  ASSERT_TRUE(reporter.report(50, TaskStage::Decoding, "x"));  // not remembered as sent before
  EXPECT_EQ(sent.size(), 4u);

  // Once the task has left the store a report fails with an error that names the id, even though
  // the publisher works again.
  store->remove(id);
  EXPECT_EQ(reporter.report(60, TaskStage::Decoding, "x").error(), "task " + id + " not found");
}

}  // namespace
}  // namespace pmx::task
