/*
 * Tests the process-wide analytics pipeline together with the commands that feed and switch it.
 * Interface events go through the dispatch harness into the pipeline, which posts batches to a
 * loopback server where the test reads them back. The on/off switch is saved to the settings file
 * first and then published to the running pipeline, and several tests check that the two agree
 * after restarts, failed saves and concurrent calls. Since the pipeline is global, the tests reset
 * it around themselves, and one test forks to watch its worker thread in a fresh process.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "analytics/analytics.hpp"
#include "analytics/commands.hpp"
#include "support/net/loopback_server.hpp"
#include "settings/settings_manager.hpp"
#include "support/dispatch_harness.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::analytics {
namespace {

using namespace std::chrono_literals;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using net::testing::ScriptedReply;

// One endpoint for the whole program, like the one pipeline.
LoopbackServer& endpoint() {
  // Built on first use and kept until the program ends, so its request list grows across tests.
  static LoopbackServer server([](const RecordedRequest&) { return ScriptedReply::json(200, R"({"code":0})"); });
  return server;
}

void ensure_started() {
  Options options;
  options.base_url = endpoint().base_url();
  // No timed flush falls due within a test, so a batch that arrives was prompted by something the
  // test did.
  options.flush_interval = std::chrono::hours(1);
  start({true, "first-install"}, options);
}

class AnalyticsCommands : public ::testing::Test {
 protected:
  // Each test starts without a pipeline and leaves none behind.
  void SetUp() override {
    reset_for_testing();
    register_analytics_commands(h.table());
    manage(open_settings());
  }
  void TearDown() override { reset_for_testing(); }

  // Each call builds a new manager over the same directory, so a second call sees only what an
  // earlier one saved, like a restart.
  std::shared_ptr<settings::SettingsManager> open_settings() {
    auto opened = settings::SettingsManager::with_bundled_models(dir, false);
    EXPECT_TRUE(opened.has_value());
    return *opened;
  }
  void manage(std::shared_ptr<settings::SettingsManager> next) {
    // Both references must change together: tests read through this member, commands through the
    // registry.
    manager = next;
    h.registry().manage(std::make_shared<settings::SettingsModuleState>(settings::SettingsModuleState{next}));
  }

  // Declared first so that it is destroyed last, after the harness and manager that use files
  // inside it.
  test::ScratchDir dir{"analytics"};
  test::DispatchHarness h;
  std::shared_ptr<settings::SettingsManager> manager;
};

TEST_F(AnalyticsCommands, BeforeStartEverythingIsANoOp) {
  ASSERT_FALSE(started());
  EXPECT_EQ(shutdown().wait_for(0s), std::future_status::ready);
  enqueue("x", Json::object());
  track(events::AppOpen{true});
  EXPECT_EQ(h.dispatch("track_event", {{"name", "result_copy"}, {"props", Json::object()}}).text, "null");
  const auto set = h.dispatch("set_analytics_enabled", {{"enabled", false}});
  EXPECT_TRUE(set.resolved);
  EXPECT_EQ(set.text, "false");
  // The choice is saved even with no pipeline to tell, and saving it does not start one.
  EXPECT_FALSE(manager->snapshot().analytics.enabled);
  EXPECT_EQ(h.dispatch("get_analytics_enabled").text, "false");
  EXPECT_FALSE(started());
}

TEST_F(AnalyticsCommands, TrackEventQueuesOnlyTheInterfaceVocabulary) {
  ensure_started();
  // Earlier tests may have posted already, so this count is also the index of the first request
  // made from here on.
  const std::size_t before = endpoint().request_count();
  publish_switch(true);  // a fresh, empty generation
  for (const auto& [name, props] : std::vector<std::pair<std::string, Json>>{
           {"result_export", Json{{"format", "docx"}, {"path", "/home/me/secret.docx"}}},
           {"result_export", Json{{"format", "pdf"}}},
           {"app_open", Json::object()},
           {"login_prompt", Json(nullptr)},
       }) {
    // Refused events get the same null answer as accepted ones; only the batch below shows the
    // difference.
    const auto answer = h.dispatch("track_event", {{"name", name}, {"props", props}});
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, "null");
  }
  track(events::AppOpen{false});
  ASSERT_TRUE(endpoint().wait_for_requests(before + 1, 5s));
  const Json batch = Json::parse(endpoint().requests().at(before).body);
  EXPECT_EQ(batch["installId"], "first-install");
  // Of the four dispatched events only the docx export is queued, without its path; the second
  // entry is the app_open raised by track(). Had the dispatched app_open been accepted, there
  // would be three.
  ASSERT_EQ(batch["events"].size(), 2u);
  EXPECT_EQ(batch["events"][0]["name"], "result_export");
  EXPECT_EQ(batch["events"][0]["props"].dump(), R"({"format":"docx"})");
  EXPECT_EQ(batch["events"][1]["name"], "app_open");

  // Null properties are answered quietly, but leaving the key out fails argument checking.
  const auto missing = h.dispatch("track_event", {{"name", "result_copy"}});
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.failure_text(),
            "invalid args `props` for command `track_event`: command track_event missing required key props");
}

// Linux lists one directory entry per live thread of the process here.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The worker once outlived main and raced the TLS library's exit-time
// clean-up. In a child, which starts with only the forking thread: after
// stop() no thread of the pipeline is left, and raising sites stay no-ops.
TEST(AnalyticsStop, JoinsTheWorkerBeforeTheProgramEnds) {
  // The child must start the pipeline itself: one started before the fork would have no worker there.
  reset_for_testing();
  const pid_t child = ::fork();
  // Assertions made in the child would not reach the parent's results, so it reports through its
  // exit code. It leaves by _exit, which skips static destructors and exit handlers inherited from
  // the parent.
  if (child == 0) {
    Options options;
    options.base_url = "http://127.0.0.1:9";
    options.flush_interval = std::chrono::hours(1);
    start({true, "stopping-install"}, options);
    track(events::AppOpen{true});
    // Two threads are expected: the one that forked and the worker.
    int code = thread_count() == 2 ? 0 : 10;
    stop();
    stop();  // twice is harmless
    // A joined thread leaves /proc/self/task a moment after the join returns
    // (the kernel wakes the joiner before it unlists the thread).
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (thread_count() != 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    // Later checks run only while the code is still 0, so the first failure is the one reported.
    if (code == 0 && thread_count() != 1) code = 11;
    track(events::AppOpen{true});
    if (code == 0 && shutdown().wait_for(0s) != std::future_status::ready) code = 12;
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Death by a signal is caught here, before the exit code is read.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no worker started, 11: worker still running, 12: shutdown waits";
}

TEST_F(AnalyticsCommands, StartingAgainKeepsTheFirstPipeline) {
  ensure_started();
  const Analytics* first = current();
  start({true, "second-install"}, {});
  EXPECT_EQ(current(), first);
}

TEST_F(AnalyticsCommands, SetSavesThenBumpsTheGenerationAndGetReadsTheFile) {
  ensure_started();
  const auto generation = current()->generation();
  auto answer = h.dispatch("set_analytics_enabled", {{"enabled", false}});
  EXPECT_EQ(answer.text, "false");
  EXPECT_FALSE(current()->enabled());
  // Every successful set adds one, whichever way the switch goes, so switching back on below makes
  // it two.
  EXPECT_EQ(current()->generation(), generation + 1);
  EXPECT_EQ(h.dispatch("get_analytics_enabled").text, "false");

  // Also after a restart: the switch lives in the settings file.
  manage(open_settings());
  EXPECT_EQ(h.dispatch("get_analytics_enabled").text, "false");

  answer = h.dispatch("set_analytics_enabled", {{"enabled", true}});
  EXPECT_EQ(answer.text, "true");
  EXPECT_TRUE(current()->enabled());
  EXPECT_EQ(current()->generation(), generation + 2);

  const auto bad = h.dispatch("set_analytics_enabled", {{"enabled", "no"}});
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.failure_text(),
            "invalid args `enabled` for command `set_analytics_enabled`: invalid type: string \"no\", expected a boolean");
}

TEST_F(AnalyticsCommands, FailedSaveChangesNothing) {
  ensure_started();
  // Starts from a saved, enabled state, so the failed attempt to disable has something to leave
  // untouched.
  set_analytics_enabled(*manager, true);
  const auto generation = current()->generation();
  // A regular file where the settings directory should be: the save fails.
  std::ofstream(dir / "blocker") << "x";
  // The replacement manager carries the same values and differs only in a path that cannot be
  // written.
  settings::AppSettings record = manager->snapshot();
  manage(std::make_shared<settings::SettingsManager>(dir / "blocker" / "settings.json", record));

  const auto answer = h.dispatch("set_analytics_enabled", {{"enabled", false}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value().dump(), R"({"code":"412002","message":"设置写入失败"})");
  // Publishing has to come after a successful save; in the other order the pipeline would now be
  // off while the settings still say on.
  EXPECT_TRUE(current()->enabled());
  EXPECT_EQ(current()->generation(), generation);
  EXPECT_EQ(h.dispatch("get_analytics_enabled").text, "true");
}

TEST_F(AnalyticsCommands, OverlappingSetsLeaveThePipelineAsTheFileSays) {
  ensure_started();
  const auto generation = current()->generation();
  {
    // The threads join when this scope closes, so the checks below see every set finished.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; ++t)
      callers.emplace_back([this, t] {
        std::minstd_rand random(static_cast<unsigned>(t) + 1);
        for (int i = 0; i < 20; ++i) EXPECT_TRUE(set_analytics_enabled(*manager, random() % 2 == 0).has_value());
      });
  }
  // Save and publish must act as one step. If one caller saved false, another saved and published
  // true, and the first then published false, the file would say on and the pipeline off.
  EXPECT_EQ(current()->enabled(), manager->snapshot().analytics.enabled);
  EXPECT_EQ(current()->enabled(), open_settings()->snapshot().analytics.enabled);
  // 8 threads times 20 sets, so a set that repeats the current value counts too.
  EXPECT_EQ(current()->generation(), generation + 160);
  set_analytics_enabled(*manager, true);
}

}  // namespace
}  // namespace pmx::analytics
