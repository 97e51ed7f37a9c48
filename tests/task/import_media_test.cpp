/*
 * Calls import_media directly, without the command table, and checks which files become tasks and
 * what a refusal leaves untouched. ImportHarness supplies the service, a runtime and callbacks
 * that count settings reads and record tracked events, so a test can see whether and how often
 * each was used.
 */
#include "task/import_media.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/scratch_dir.hpp"

namespace pmx::task {
namespace {

namespace fs = std::filesystem;

// The service keeps a callback that captures this, so a harness must stay where it was built.
struct ImportHarness {
  ImportHarness() {
    auto [tx, rx] = channel<std::string>();
    receiver.emplace(std::move(rx));
    service.emplace(TaskServiceParts{
        store, TaskQueue(tx),
        TaskEventPublisher([](std::string_view, const Json&) -> std::expected<void, std::string> { return {}; }),
        {}, {}, [this](const analytics::events::AnalyticsEvent& e) { tracked.push_back(e.value().index()); }});
  }
  std::expected<SubmitResponse, TaskOperationError> run(const std::vector<std::string>& paths) {
    return import_media(*service, runtime, paths, [this] {
      ++settings_reads;
      return ImportSettings{true, TranscribeLanguage::Auto};
    }, [this](const analytics::events::AnalyticsEvent& e) { tracked.push_back(e.value().index()); });
  }
  Runtime runtime{1, 1};
  std::shared_ptr<TaskStore> store = std::make_shared<TaskStore>();
  std::optional<Receiver<std::string>> receiver;
  std::optional<TaskService> service;
  std::vector<std::size_t> tracked;
  int settings_reads = 0;
};

// Compared with the index() of the event's variant, so inserting an alternative before this one
// changes the number.
constexpr std::size_t kMediaImport = 9;

TEST(ImportMedia, SubmitsOneInterfaceTaskPerCollectedFileWithTheSettings) {
  const test::ScratchDir dir("import-media");
  for (const char* name : {"b.wav", "a.mp3", "notes.txt"}) std::ofstream(dir / name) << "x";
  ImportHarness h;
  const auto answer = h.run({dir.string()});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->task_ids.size(), 2u);
  EXPECT_EQ(answer->to_json().begin().key(), "task_ids");
  const auto listed = h.store->list();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].speaker_diarization_enabled);
  EXPECT_EQ(listed[0].source, TaskSource::Gui);
  // One read of the settings serves both files.
  EXPECT_EQ(h.settings_reads, 1);
  // The service and the import record into the same vector, so this also shows that submitting two
  // tasks tracked nothing more.
  EXPECT_EQ(h.tracked, std::vector<std::size_t>{kMediaImport});
}

TEST(ImportMedia, RefusesNothingCollectedAndTooManyFilesBeforeSubmitting) {
  ImportHarness h;
  EXPECT_EQ(h.run({}).error().code(), "408008");
  EXPECT_EQ(h.run({"/x/notes.txt"}).error().code(), "408008");
  std::vector<std::string> many;
  for (int i = 0; i < 513; ++i) many.push_back("/m/" + std::to_string(i) + ".wav");
  // The test creates none of these files; 408006 instead of 408008 shows that their number was the
  // reason.
  EXPECT_EQ(h.run(many).error().code(), "408006");
  EXPECT_TRUE(h.store->list().empty());
  EXPECT_TRUE(h.tracked.empty());
  EXPECT_EQ(h.settings_reads, 0);
}

}  // namespace
}  // namespace pmx::task
