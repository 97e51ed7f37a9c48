/*
 * Drives the task service directly, with no worker behind it, and checks submission, retry and
 * discard. Each test builds a harness whose callbacks record task events and usage events, while a
 * channel receiver takes the queued ids. A submission goes through the store, then the event
 * publisher, then the queue, so a test breaks one of these links and looks at what the earlier
 * ones kept. Running and failed states are set straight in the store.
 */
#include "task/task_service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/scratch_dir.hpp"

namespace pmx::task {
namespace {

namespace fs = std::filesystem;
using Kind = TaskOperationError::Kind;

// The callbacks capture this, so a harness must stay where it was built. The service is declared
// last and so destroyed first, while the members its callbacks touch still exist.
struct Harness {
  Harness() {
    auto [tx, rx] = channel<std::string>();
    receiver.emplace(std::move(rx));
    service.emplace(TaskServiceParts{
        store,
        TaskQueue(tx),
        TaskEventPublisher([this](std::string_view name, const Json& payload) -> std::expected<void, std::string> {
          if (emit_fails) return std::unexpected(std::string("main loop gone"));
          EXPECT_EQ(name, "transcription://task-event");
          events.push_back(payload);
          return {};
        }),
        recordings,
        [this](const std::string&) { return in_use; },
        [this](const analytics::events::AnalyticsEvent& event) { tracked.push_back(event.value().index()); },
    });
  }

  std::vector<std::string> queued_ids() {
    // Reading drains the channel: a second call gives only the ids queued since the first.
    std::vector<std::string> ids;
    while (auto id = receiver->try_recv()) ids.push_back(*id);
    return ids;
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> types;
    for (const auto& e : events) types.push_back(e["type"]);
    return types;
  }

  std::shared_ptr<TaskStore> store = std::make_shared<TaskStore>();
  std::optional<Receiver<std::string>> receiver;
  std::vector<Json> events;
  std::vector<std::size_t> tracked;  // variant indexes of the usage events
  bool emit_fails = false;
  bool in_use = false;
  fs::path recordings;
  std::optional<TaskService> service;
};

SubmitFile file(std::string path) {
  SubmitFile f;
  f.file_path = std::move(path);
  return f;
}

std::vector<SubmitFile> files(std::size_t count, const std::string& prefix = "/m/") {
  std::vector<SubmitFile> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(file(prefix + std::to_string(i) + ".wav"));
  return out;
}

// Positions in the usage event variant: adding or moving an alternative before them changes these
// numbers.
constexpr std::size_t kTranscribeFail = 12;
constexpr std::size_t kTranscribeCancel = 13;

TEST(TaskService, CountsActiveTasksAgainstTheCap) {
  Harness h;
  ASSERT_TRUE(h.service->submit_tasks(files(510), TaskSource::Gui));
  // Failed tasks do not count.
  auto failed = h.service->submit_tasks(files(1, "/f/"), TaskSource::Gui).value();
  h.store->mark_failed(failed[0], TaskError{"409005", "x"});
  // 510 active tasks plus 3 make 513, over the cap of 512, so the whole batch is refused and the
  // store keeps its 511 entries, the failed one included. The 2 that follow reach exactly 512 and
  // are accepted.
  EXPECT_EQ(h.service->submit_tasks(files(3), TaskSource::Gui).error().kind(), Kind::QueueFull);
  EXPECT_EQ(h.store->list().size(), 511u);
  EXPECT_TRUE(h.service->submit_tasks(files(2), TaskSource::Gui));
  EXPECT_EQ(h.service->queued_count(), 512u);
  EXPECT_EQ(h.service->submit_tasks({}, TaskSource::Gui).error().kind(), Kind::EmptyFiles);
}

TEST(TaskService, ABlankPathEndsTheSubmissionAfterTheTasksBeforeIt) {
  Harness h;
  // Files are submitted one at a time: A.wav is already stored, announced and queued when the
  // blank path ends the loop, and C.wav is never reached. The caller gets the error alone, without
  // the id of A.wav.
  const auto result = h.service->submit_tasks({file("/m/A.wav"), file("  "), file("/m/C.wav")}, TaskSource::Mcp);
  EXPECT_EQ(result.error().kind(), Kind::FilePathRequired);
  const auto listed = h.store->list();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].file_name, "A.wav");
  EXPECT_EQ(h.queued_ids(), std::vector<std::string>{listed[0].id});
  EXPECT_EQ(h.event_types(), std::vector<std::string>{"submitted"});
}

TEST(TaskService, RetryAndDiscardRefuseWhatTheyCannotDo) {
  Harness h;
  const auto id = h.service->submit_tasks({file("/m/a.wav")}, TaskSource::Gui).value()[0];
  // Empties the channel of the first submission, so that the later check sees the retry's push
  // alone.
  h.queued_ids();
  h.store->mark_failed(id, TaskError{"409006", "没有检测到人声"});
  ASSERT_TRUE(h.service->retry_task(id));
  const auto& retried = h.events.back();
  EXPECT_EQ(retried["type"], "retried");
  EXPECT_EQ(retried["task"]["status"], "queued");
  EXPECT_EQ(retried["task"]["message"], "等待重试");
  EXPECT_EQ(h.queued_ids(), std::vector<std::string>{id});
  const auto again = h.service->retry_task(id);
  EXPECT_EQ(again.error().kind(), Kind::InvalidState);
  EXPECT_EQ(again.error().field(), "task " + id + " cannot retry from Queued");
  EXPECT_EQ(h.service->retry_task("nope").error().kind(), Kind::TaskNotFound);

  ASSERT_TRUE(h.service->discard_task(id));
  // The exact text also fixes the key order: type before task_id is not alphabetical, so the Json
  // type has to keep insertion order.
  EXPECT_EQ(h.events.back().dump(), R"({"type":"discarded","task_id":")" + id + R"("})");
  EXPECT_EQ(h.service->discard_task(id).error().code(), "408003");
}

// Each state change is made in the store before its event goes out, and a failed emit does not
// undo it. The queue push comes after the emit, so a submitted or retried task stays Queued with
// no id in the channel.
TEST(TaskService, EveryFailedEmitBecomesOperationFailedWithTheStatesLeftBehind) {
  {
    SCOPED_TRACE("submitted");
    Harness h;
    h.emit_fails = true;
    EXPECT_EQ(h.service->submit_tasks({file("/m/a.wav")}, TaskSource::Gui).error().kind(), Kind::OperationFailed);
    ASSERT_EQ(h.store->list().size(), 1u);
    EXPECT_EQ(h.store->list()[0].status, TaskStatus::Queued);
    EXPECT_TRUE(h.queued_ids().empty());  // never runs until discarded
  }
  {
    SCOPED_TRACE("retried");
    Harness h;
    const auto id = h.service->submit_tasks({file("/m/a.wav")}, TaskSource::Gui).value()[0];
    h.queued_ids();
    h.store->mark_failed(id, TaskError{"409005", "x"});
    h.emit_fails = true;
    EXPECT_EQ(h.service->retry_task(id).error().kind(), Kind::OperationFailed);
    EXPECT_EQ(h.store->get(id)->status(), TaskStatus::Queued);
    EXPECT_TRUE(h.queued_ids().empty());
  }
  {
    SCOPED_TRACE("discarded");
    Harness h;
    const auto id = h.service->submit_tasks({file("/m/a.wav")}, TaskSource::Gui).value()[0];
    h.emit_fails = true;
    EXPECT_EQ(h.service->discard_task(id).error().kind(), Kind::OperationFailed);
    EXPECT_FALSE(h.store->get(id));
  }
}

TEST(TaskService, AClosedQueueFailsTheTaskWith408005) {
  Harness h;
  // Without a receiver the push fails after a.wav was stored and announced, so the task is marked
  // failed and a second event follows. b.wav is never stored.
  h.receiver.reset();
  const auto result = h.service->submit_tasks({file("/m/a.wav"), file("/m/b.wav")}, TaskSource::Gui);
  EXPECT_EQ(result.error().kind(), Kind::QueueUnavailable);
  EXPECT_EQ(result.error().field(), "channel closed");
  ASSERT_EQ(h.store->list().size(), 1u);
  EXPECT_EQ(h.store->list()[0].error, (TaskError{"408005", "任务队列不可用"}));
  EXPECT_EQ(h.event_types(), (std::vector<std::string>{"submitted", "failed"}));
  EXPECT_EQ(h.tracked, std::vector<std::size_t>{kTranscribeFail});

  Harness mcp;
  mcp.receiver.reset();
  (void)mcp.service->submit_tasks({file("/m/a.wav")}, TaskSource::Mcp);
  EXPECT_TRUE(mcp.tracked.empty());  // usage events are the interface's only
  // A refused submission reports no failure event.
  Harness full;
  (void)full.service->submit_tasks({}, TaskSource::Gui);
  EXPECT_TRUE(full.tracked.empty());
}

TEST(TaskService, DiscardKeepsSourceFilesItDoesNotOwnOrThatAreStillUsed) {
  const test::ScratchDir dir("task-discard");
  Harness h;
  h.recordings = dir / "recordings";
  fs::create_directories(h.recordings);
  // The service from the constructor was given the empty recordings path, so a new one is built
  // now that the folder is set.
  h.service.emplace(TaskServiceParts{h.store, TaskQueue(channel<std::string>().first), TaskEventPublisher(
      [](std::string_view, const Json&) -> std::expected<void, std::string> { return {}; }),
      h.recordings, [&h](const std::string&) { return h.in_use; },
      [&h](const analytics::events::AnalyticsEvent& e) { h.tracked.push_back(e.value().index()); }});
  const auto make_file = [](const fs::path& path) {
    std::ofstream(path) << "x";
    return path;
  };
  const auto outside = make_file(dir / "outside.wav");
  const auto used = make_file(h.recordings / "used.wav");
  const auto owned = make_file(h.recordings / "owned.wav");
  // The queue's receiver is gone here, so every task is failed at once; discard works on any status.
  const auto submit = [&](const fs::path& path) {
    (void)h.service->submit_tasks({file(path.string())}, TaskSource::Gui);
    // submit_tasks returns an error here, so the id comes from the store. Earlier tasks are
    // discarded before the next submission, which leaves the new one as the last entry.
    return h.store->list().back().id;
  };
  ASSERT_TRUE(h.service->discard_task(submit(outside)));
  // The file lies in the recordings folder, so the in-use answer alone keeps it.
  h.in_use = true;
  ASSERT_TRUE(h.service->discard_task(submit(used)));
  h.in_use = false;
  ASSERT_TRUE(h.service->discard_task(submit(owned)));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(used));
  EXPECT_FALSE(fs::exists(owned));
}

TEST(TaskService, DiscardingARunningInterfaceTaskReportsTheCancel) {
  Harness h;
  const auto ids = h.service->submit_tasks({file("/m/a.wav"), file("/m/b.wav")}, TaskSource::Gui).value();
  // No worker runs here, so the task is set running by hand. The second one is still queued, and
  // its discard adds no usage event.
  h.store->start(ids[0]);
  ASSERT_TRUE(h.service->discard_task(ids[0]));
  ASSERT_TRUE(h.service->discard_task(ids[1]));
  EXPECT_EQ(h.tracked, std::vector<std::size_t>{kTranscribeCancel});
}

}  // namespace
}  // namespace pmx::task
