/*
 * Pins down the task model: how a task is named and classified, which state changes it allows, and
 * the JSON, error texts and codes that leave it. Tasks come from make, go through start,
 * update_progress, fail and retry, and are then inspected by view or as a snapshot. The store
 * wraps the same transitions, returning a task's own refusal as text and an unknown id as a
 * separate result. No audio is involved, since create accepts paths with no file behind them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "task/error.hpp"
#include "task/events.hpp"
#include "task/task_store.hpp"
#include "task/types.hpp"

namespace pmx::task {
namespace {

// value() throws when create refuses the input, so this helper suits valid paths only; the blank
// path below calls create directly.
TranscriptionTask make(std::string path, std::optional<std::string> name = std::nullopt,
                       std::optional<FileKind> kind = std::nullopt) {
  SubmitFile file;
  file.file_path = std::move(path);
  file.file_name = std::move(name);
  file.file_kind = kind;
  return TranscriptionTask::create(file, TaskSource::Gui).value();
}

TEST(TranscriptionTask, NamesAndKindsComeFromTheNameAsGiven) {
  struct Case {
    std::string path;
    std::optional<std::string> name;
    std::string expected_name;
    FileKind kind;
  };
  // The path is trimmed but a given name is kept as it is, so " x.mp4" is a video while "x.mp4 "
  // ends in an unknown extension and counts as audio. A blank name is treated as none. The kind
  // follows the name, not the path: clip.mkv named "clip" becomes audio. Case does not matter, and
  // the leading dot of ".mp4" starts no extension.
  const std::vector<Case> cases = {
      {" /data/a.mp3 ", std::nullopt, "a.mp3", FileKind::Audio},
      {"/data/a.mp3", "   ", "a.mp3", FileKind::Audio},
      {"/data/a.mp3", " x.mp4", " x.mp4", FileKind::Video},
      {"/data/a.mp3", "x.mp4 ", "x.mp4 ", FileKind::Audio},
      {"/v/clip.mkv", "clip", "clip", FileKind::Audio},
      {"/v/CLIP.MKV", std::nullopt, "CLIP.MKV", FileKind::Video},
      {"/v/a.Ts", std::nullopt, "a.Ts", FileKind::Video},
      {"/v/b.WEBM", std::nullopt, "b.WEBM", FileKind::Video},
      {"/v/f.mp3.txt", std::nullopt, "f.mp3.txt", FileKind::Audio},
      {"/v/e", std::nullopt, "e", FileKind::Audio},
      {"/v/.mp4", std::nullopt, ".mp4", FileKind::Audio},
      {"/a/b/", std::nullopt, "b", FileKind::Audio},
      {"/", std::nullopt, "/", FileKind::Audio},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + "|" + c.name.value_or("-"));
    const auto task = make(c.path, c.name);
    EXPECT_EQ(task.file_name(), c.expected_name);
    EXPECT_EQ(task.view().file_kind, c.kind);
  }
  EXPECT_EQ(make(" /data/a.mp3 ").file_path(), "/data/a.mp3");
  // A kind given explicitly wins over the one the .wav extension would lead to.
  EXPECT_EQ(make("/v/a.wav", std::nullopt, FileKind::Video).view().file_kind, FileKind::Video);
  SubmitFile blank;
  blank.file_path = "   ";
  EXPECT_EQ(TranscriptionTask::create(blank, TaskSource::Gui).error(), "file_path is required");
}

TEST(TranscriptionTask, TransitionsFollowTheStateMachine) {
  auto task = make("/a.wav");
  // The refusals quote the id, which differs from task to task, so the expected texts are built
  // from it.
  const auto id = task.id();
  EXPECT_EQ(task.update_progress(5, TaskStage::Decoding, "x").error(),
            "task " + id + " cannot update progress from Queued");
  EXPECT_EQ(task.retry().error(), "task " + id + " cannot retry from Queued");
  ASSERT_TRUE(task.start());
  EXPECT_EQ(task.view().progress, 1);
  // The message texts are Chinese and meant for the user: this one says the transcription is being
  // prepared, and the later ones say that it failed and that it is waiting for a retry.
  EXPECT_EQ(task.view().message, "准备转录");
  EXPECT_EQ(task.view().stage, TaskStage::Preparing);
  EXPECT_EQ(task.start().error(), "task " + id + " cannot start from Processing");
  EXPECT_EQ(task.retry().error(), "task " + id + " cannot retry from Processing");
  // While a task runs, its progress is capped at 99, so 120 becomes 99.
  ASSERT_TRUE(task.update_progress(120, TaskStage::Decoding, "a"));
  EXPECT_EQ(task.view().progress, 99);
  // Progress does not go backwards: 10 after 99 leaves 99, yet the new message is still taken
  // over.
  ASSERT_TRUE(task.update_progress(10, TaskStage::Finalizing, "b"));
  EXPECT_EQ(task.view().progress, 99);
  EXPECT_EQ(task.view().message, "b");
  // Kept to show that a retry clears the error, the failure time and the progress but not the time
  // of the first start.
  const auto started = task.view().started_at_ms;
  task.fail(TaskError{"409005", "m"});
  EXPECT_EQ(task.view().status, TaskStatus::Failed);
  EXPECT_EQ(task.view().stage, std::nullopt);
  EXPECT_EQ(task.view().message, "转录失败");
  ASSERT_TRUE(task.retry());
  const auto json = task.to_snapshot().to_json();
  EXPECT_EQ(json["status"], "queued");
  EXPECT_EQ(json["progress"], 0);
  EXPECT_EQ(json["message"], "等待重试");
  EXPECT_TRUE(json["stage"].is_null());
  EXPECT_TRUE(json["error"].is_null());
  EXPECT_TRUE(json["failed_at_ms"].is_null());
  EXPECT_EQ(task.view().started_at_ms, started);
  auto queued = make("/b.wav");
  queued.fail(TaskError{"408005", "任务队列不可用"});  // fail works from queued too
  EXPECT_EQ(queued.view().status, TaskStatus::Failed);
}

TEST(TaskSnapshot, KeepsItsKeyOrder) {
  auto task = make("/m/a.mp4");
  const auto json = task.to_snapshot().to_json();
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  // The order holds only because the JSON type keeps insertion order; the library's default object
  // type would list the keys alphabetically.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "file_path", "file_name", "file_kind", "file_size",
                                            "speaker_diarization_enabled", "source", "status", "progress", "stage",
                                            "message", "error", "created_at_ms", "started_at_ms", "failed_at_ms"}));
  EXPECT_EQ(json["file_kind"], "video");
  EXPECT_EQ(json["source"], "gui");
  EXPECT_EQ(json["message"], "等待开始");
  // A value that is not known is written as null rather than left out, so the set of keys stays
  // the same.
  EXPECT_TRUE(json["file_size"].is_null());
}

TEST(TaskEvent, TypeComesFirstWithTheTaskOrItsId) {
  const auto discarded = TaskEvent::with_id(TaskEvent::Type::Discarded, "id-1").to_json();
  // A discarded task is named by its id alone, without a snapshot; comparing the dumped text fixes
  // the key order too.
  EXPECT_EQ(discarded.dump(), R"({"type":"discarded","task_id":"id-1"})");
  const auto progress = TaskEvent::with_task(TaskEvent::Type::Progress, make("/a.wav").to_snapshot()).to_json();
  EXPECT_EQ(progress.size(), 2u);
  EXPECT_EQ(progress.begin().key(), "type");
  EXPECT_EQ(progress["type"], "progress");
  EXPECT_TRUE(progress["task"].is_object());
}

// Over the interface's emitter, an event that can no longer be delivered is
// an error the services act on; a delivered one goes out under the task
// event's name.
TEST(TaskEventPublisher, PassesOnTheEmittersRefusal) {
  // Stands in for the interface's emitter. The base try_emit ends in emit, so delivered events
  // land in sent, and loop_ended makes try_emit refuse before it gets that far.
  struct Emitter final : EventEmitter {
    void emit(std::string_view event, const Json& payload) override { sent.emplace_back(event, payload.dump()); }
    std::expected<void, std::string> try_emit(std::string_view event, const Json& payload) override {
      if (loop_ended) return std::unexpected(std::string("the main loop has ended"));
      return EventEmitter::try_emit(event, payload);
    }
    bool loop_ended = false;
    std::vector<std::pair<std::string, std::string>> sent;
  };
  auto emitter = std::make_shared<Emitter>();
  const auto publisher = TaskEventPublisher::over(emitter);
  const auto event = TaskEvent::with_id(TaskEvent::Type::Discarded, "t1");
  ASSERT_TRUE(publisher.emit(event));
  emitter->loop_ended = true;
  EXPECT_EQ(publisher.emit(event).error(), "the main loop has ended");
  // Still one entry, so the refused event was not delivered in spite of its error.
  ASSERT_EQ(emitter->sent.size(), 1u);
  EXPECT_EQ(emitter->sent[0].first, "transcription://task-event");
  EXPECT_EQ(emitter->sent[0].second, R"({"type":"discarded","task_id":"t1"})");
}

TEST(TaskErrors, CodesMessagesAndDebugForms) {
  using O = TaskOperationError;
  EXPECT_EQ(O(O::Kind::QueueFull).message(), "排队任务不能超过 512 个");
  // A debug form is the kind's name followed by its field in braces, with quotes inside the text
  // escaped. A kind without a detail, such as NoSpeech, is the bare name.
  EXPECT_EQ(O::task_not_found("t1").debug(), R"(TaskNotFound { task_id: "t1" })");
  EXPECT_EQ(O(O::Kind::QueueUnavailable, "channel closed").debug(), R"(QueueUnavailable { detail: "channel closed" })");
  EXPECT_EQ(O(O::Kind::UnsupportedFile).code(), "408008");
  using T = TranscriptionError;
  // Both kinds show the user the same message, so only the code tells them apart.
  EXPECT_EQ(T(T::Kind::InferenceFailed, "x").message(), T(T::Kind::RecognitionFailed, "x").message());
  EXPECT_EQ(T(T::Kind::InferenceFailed).code(), "409010");
  EXPECT_EQ(T(T::Kind::RecognitionFailed).code(), "409009");
  EXPECT_EQ(T(T::Kind::NoSpeech).debug(), "NoSpeech");
  EXPECT_EQ(T::decode_failed("a\"b").debug(), R"(DecodeFailed { detail: "a\"b" })");
  // A wrapped model error passes its own code and message through; just the debug form shows the
  // wrapping.
  const auto wrapped = T::model(model::ModelError::model_unavailable());
  EXPECT_EQ(wrapped.code(), model::ModelError::model_unavailable().code());
  EXPECT_EQ(wrapped.message(), model::ModelError::model_unavailable().message());
  EXPECT_EQ(wrapped.debug(), "Model(" + model::ModelError::model_unavailable().debug() + ")");
}

TEST(TaskStore, ListsOldestFirstAndReportsAbsence) {
  TaskStore store;
  EXPECT_TRUE(store.list().empty());
  std::vector<std::string> ids;
  for (const char* path : {"/5.wav", "/3.wav", "/4.wav"}) {
    auto task = make(path);
    ids.push_back(task.id());
    store.insert(std::move(task));
  }
  const auto listed = store.list();
  ASSERT_EQ(listed.size(), 3u);
  // Tasks made this quickly may share a creation time, and is_sorted accepts equal neighbours.
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end(),
                             [](const auto& a, const auto& b) { return a.created_at_ms < b.created_at_ms; }));
  // Absence has two forms: mark_failed gives nullopt, while the calls that a task can also refuse
  // return a variant with NotInStore beside the refusal text.
  EXPECT_EQ(store.mark_failed("missing", TaskError{}), std::nullopt);
  EXPECT_TRUE(std::holds_alternative<NotInStore>(store.retry("missing")));
  EXPECT_TRUE(std::holds_alternative<NotInStore>(store.update_progress("missing", 1, TaskStage::Decoding, "")));
  ASSERT_TRUE(std::holds_alternative<TaskSnapshot>(store.start(ids[0])));
  EXPECT_EQ(std::get<std::string>(store.retry(ids[0])), "task " + ids[0] + " cannot retry from Processing");
  EXPECT_EQ(store.get(ids[0])->status(), TaskStatus::Processing);
}

TEST(TaskStore, TasksOfOneMillisecondListInInsertionOrder) {
  // Hundreds of tasks made back to back share creation times; the map alone
  // would list each millisecond's tasks in hash order.
  TaskStore store;
  std::vector<std::string> inserted;
  for (int i = 0; i < 300; ++i) {
    auto task = make("/f" + std::to_string(i) + ".wav");
    inserted.push_back(task.id());
    store.insert(std::move(task));
  }
  // Replacing a task keeps its place.
  auto replaced = *store.get(inserted[1]);
  replaced.fail(TaskError{"409001", "x"});
  store.insert(replaced);

  const auto listed = store.list();
  ASSERT_EQ(listed.size(), inserted.size());
  std::vector<std::string> ids;
  for (const auto& snapshot : listed) ids.push_back(snapshot.id);
  EXPECT_EQ(ids, inserted);
  // Position 1 shows the new state, so the second insert replaced the task and did not merely get
  // ignored.
  EXPECT_EQ(listed[1].status, TaskStatus::Failed);
}

TEST(TaskQueue, FailsOnceTheWorkerIsGone) {
  auto [sender, receiver] = channel<std::string>();
  TaskQueue queue(sender);
  // Nobody is reading yet; for enqueue to succeed the receiver only has to exist.
  EXPECT_TRUE(queue.enqueue("a"));
  { auto gone = std::move(receiver); }
  // The block above moved the receiver into a local that died at the closing brace. From then on
  // enqueue reports an error instead of accepting a task that nobody would pick up.
  EXPECT_EQ(queue.enqueue("b").error(), "channel closed");
}

}  // namespace
}  // namespace pmx::task
