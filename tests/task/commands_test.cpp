/*
 * Drives the import, list, retry and discard commands by name through the dispatch table, with
 * JSON arguments, and checks the answers, the stored tasks, the events sent to the fake app and
 * the log lines. The fixture first puts the app, runtime, task service and settings into the
 * harness's registry, then registers the commands in its table. It shares store_ and app_ with the
 * service, so a test can inspect what a call left behind.
 */
#include "task/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <nlohmann/json.hpp>

#include "settings/settings_manager.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"
#include "task/module_state.hpp"

namespace pmx::task {
namespace {

namespace fs = std::filesystem;

// The commands over a task service whose queue nobody works: tasks stay queued.
class TaskCommands : public ::testing::Test {
 protected:
  TaskCommands() {
    auto [tx, rx] = channel<std::string>();
    // The receiving end lives as long as the fixture, though nothing reads from it.
    queue_.emplace(std::move(rx));
    harness_.registry().manage<command::AppHandle>(app_);
    // The harness owns the runtime, so the deleter does nothing; a default one would delete an
    // object this pointer does not own.
    harness_.registry().manage<Runtime>(std::shared_ptr<Runtime>(&harness_.runtime(), [](Runtime*) {}));
    harness_.registry().manage(std::make_shared<TaskModuleState>(TaskModuleState{TaskService(TaskServiceParts{
        store_, TaskQueue(tx), TaskEventPublisher::over(app_), dir_ / "recordings", {},
        [](const analytics::events::AnalyticsEvent&) {}, {}})}));
    auto settings = settings::SettingsModuleState::create(dir_ / "data", false);
    // GoogleTest's fatal ASSERT macros cannot be used in a constructor, so this check only records
    // a failure.
    EXPECT_TRUE(settings);
    settings_ = std::make_shared<settings::SettingsModuleState>(std::move(*settings));
    harness_.registry().manage(settings_);
    register_task_commands(harness_.table());
  }
  pmx::test::Answer call(const std::string& name, Json args = Json::object()) {
    return harness_.dispatch(name, std::move(args));
  }
  static std::string code_of(const pmx::test::Answer& answer) {
    // A call that succeeds is a test failure here; an error object without a code gives an empty
    // string.
    EXPECT_FALSE(answer.resolved) << answer.text;
    return answer.value().value("code", "");
  }
  std::vector<std::string> event_types() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_->events()) out.push_back(payload.value("type", ""));
    return out;
  }

  // Declared first and so destroyed last, after the settings state whose data directory lies
  // inside it.
  pmx::test::ScratchDir dir_{"task-commands"};
  std::shared_ptr<pmx::test::FakeAppHandle> app_ = std::make_shared<pmx::test::FakeAppHandle>();
  std::shared_ptr<TaskStore> store_ = std::make_shared<TaskStore>();
  std::optional<Receiver<std::string>> queue_;
  std::shared_ptr<settings::SettingsModuleState> settings_;
  pmx::test::DispatchHarness harness_;
};

TEST_F(TaskCommands, ImportListsDiscardsAndRetriesThroughTheTable) {
  const auto media = dir_ / "media";
  fs::create_directories(media);
  for (const char* name : {"b.wav", "a.mp3", "notes.txt"}) std::ofstream(media / name) << "x";
  // Switched on before the import, because the listed tasks are expected to carry the value.
  ASSERT_TRUE(settings_->manager->update_general([](settings::GeneralSettings& g) {
    g.speaker_diarization_enabled = true;
  }));
  pmx::test::LogCapture logs;

  const auto imported = call("import_media", {{"paths", {media.string()}}});
  ASSERT_TRUE(imported.resolved) << imported.text;
  ASSERT_EQ(imported.value().size(), 1u);
  const auto ids = imported.value()["task_ids"];
  // Two ids from three files: the directory is expanded and notes.txt is left out.
  ASSERT_EQ(ids.size(), 2u);

  const auto listed = call("list_active_tasks");
  ASSERT_TRUE(listed.resolved) << listed.text;
  ASSERT_EQ(listed.value().size(), 2u);
  std::set<std::string> names;
  for (const auto& task : listed.value()) {
    // Key order is part of the check: sorted keys would put file_name before id.
    EXPECT_EQ(task.begin().key(), "id");
    EXPECT_TRUE(task["id"] == ids[0] || task["id"] == ids[1]) << task.dump();
    names.insert(task["file_name"].get<std::string>());
    EXPECT_EQ(task["status"], "queued");
    EXPECT_EQ(task["source"], "gui");
    EXPECT_EQ(task["speaker_diarization_enabled"], true);
  }
  EXPECT_EQ(names, (std::set<std::string>{"a.mp3", "b.wav"}));

  // A queued task cannot be retried; a discarded one is gone.
  EXPECT_EQ(code_of(call("retry_task", {{"taskId", ids[0]}})), "408004");
  const auto discarded = call("discard_task", {{"taskId", ids[0]}});
  ASSERT_TRUE(discarded.resolved) << discarded.text;
  EXPECT_EQ(discarded.text, "null");
  EXPECT_EQ(call("list_active_tasks").value().size(), 1u);
  // The discarded id now gets the same code as one that never existed, unlike the 408004 for a
  // task that is present but queued.
  EXPECT_EQ(code_of(call("discard_task", {{"taskId", ids[0]}})), "408003");
  EXPECT_EQ(code_of(call("retry_task", {{"taskId", "missing"}})), "408003");
  // The listings, both refused retries and the second discard add no event.
  EXPECT_EQ(event_types(), (std::vector<std::string>{"submitted", "submitted", "discarded"}));

  // Refused retries and discards are logged as well, so the log has lines for calls that sent no
  // event.
  std::vector<std::string> lines;
  for (const auto& r : logs.records())
    if (r.message.starts_with("[task][command]")) lines.push_back(r.message);
  const std::string first = ids[0];
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[task][command] import_media paths=1 files=2",
                       "[task][command] list_active_tasks returned 2",
                       "[task][command] retry_task " + first,
                       "[task][command] discard_task " + first,
                       "[task][command] list_active_tasks returned 1",
                       "[task][command] discard_task " + first,
                       "[task][command] retry_task missing",
                   }));
}

TEST_F(TaskCommands, RefusedImportsAndBadArgumentsSubmitNothing) {
  // The file exists, so its absence cannot be the reason for the refusal.
  const auto unsupported = dir_ / "notes.txt";
  std::ofstream(unsupported) << "x";
  EXPECT_EQ(code_of(call("import_media", {{"paths", Json::array()}})), "408008");
  EXPECT_EQ(code_of(call("import_media", {{"paths", {unsupported.string()}}})), "408008");
  // This file exists, so a path cut at the NUL would name a real one: clip.wav%00x%2ewav decodes
  // to clip.wav, a NUL and x.wav, which still ends in .wav.
  const auto clip = dir_ / "clip.wav";
  std::ofstream(clip) << "x";
  // Argument faults are call failures, not task errors. A "%00" in a file
  // address decodes to a NUL after the reader's check: the task's path would
  // end at the NUL for the system ("clip.wav") while its extension came from
  // the rest.
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"import_media", Json::object()},
           {"import_media", {{"paths", "a.wav"}}},
           {"import_media", {{"paths", {clip.string() + std::string(1, '\0') + ".wav"}}}},
           {"import_media", {{"paths", {"file://" + clip.string() + "%00.wav"}}}},
           {"import_media", {{"paths", {"file://localhost" + clip.string() + "%00x%2ewav"}}}},
           {"retry_task", Json::object()},
           {"discard_task", {{"taskId", 7}}},
       }) {
    const auto answer = call(name, args);
    EXPECT_FALSE(answer.resolved) << name << " " << args.dump();
    EXPECT_FALSE(answer.failure_text().empty()) << answer.text;
  }
  // Checked once for all nine calls above: the two refused imports and the seven argument faults.
  EXPECT_TRUE(store_->list().empty());
  EXPECT_TRUE(app_->events().empty());
}

}  // namespace
}  // namespace pmx::task
