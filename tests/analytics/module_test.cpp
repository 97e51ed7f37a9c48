#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <random>
#include <thread>

#include "analytics/analytics.hpp"
#include "analytics/commands.hpp"
#include "net/testing/loopback_server.hpp"
#include "support/dispatch_harness.hpp"

namespace pmx::analytics {
namespace {

using namespace std::chrono_literals;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using net::testing::ScriptedReply;

struct StoreErrorTraits {
  enum class Kind { WriteFailed };
  static ErrorInfo info(Kind) { return {"WriteFailed", "412002", "保存设置失败"}; }
};
using StoreError = KindError<StoreErrorTraits>;

// The settings file's switch, serialised by a lock like the real one.
class FakeSwitchStore : public SwitchStore {
 public:
  bool analytics_enabled() const override {
    std::lock_guard lock(mutex_);
    return value_;
  }
  std::expected<void, AppError> save_analytics_enabled(bool enabled, const std::function<void()>& committed) override {
    std::lock_guard lock(mutex_);
    if (fail_) return std::unexpected(AppError(StoreError(StoreError::Kind::WriteFailed, "disk full")));
    value_ = enabled;
    ++saves_;
    committed();
    return {};
  }
  void fail_saves(bool fail) {
    std::lock_guard lock(mutex_);
    fail_ = fail;
  }
  int saves() const {
    std::lock_guard lock(mutex_);
    return saves_;
  }

 private:
  mutable std::mutex mutex_;
  bool value_ = true;
  bool fail_ = false;
  int saves_ = 0;
};

// One endpoint for the whole program, like the one pipeline.
LoopbackServer& endpoint() {
  static LoopbackServer server([](const RecordedRequest&) { return ScriptedReply::json(200, R"({"code":0})"); });
  return server;
}

void ensure_started() {
  Options options;
  options.base_url = endpoint().base_url();
  options.flush_interval = std::chrono::hours(1);
  start({true, "first-install"}, options);
}

class AnalyticsCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    register_analytics_commands(h.table());
    h.registry().manage<SwitchStore>(store);
  }
  test::DispatchHarness h;
  std::shared_ptr<FakeSwitchStore> store = std::make_shared<FakeSwitchStore>();
};

// Must come first: nothing has started the pipeline yet when the tests run in
// one process (each test also runs alone under CTest).
TEST_F(AnalyticsCommands, BeforeStartEverythingIsANoOp) {
  if (started()) GTEST_SKIP() << "pipeline already started in this process";
  EXPECT_EQ(shutdown().wait_for(0s), std::future_status::ready);
  enqueue("x", Json::object());
  track(events::AppOpen{true});
  EXPECT_EQ(h.dispatch("track_event", {{"name", "result_copy"}, {"props", Json::object()}}).text, "null");
  const auto set = h.dispatch("set_analytics_enabled", {{"enabled", false}});
  EXPECT_TRUE(set.resolved);
  EXPECT_EQ(set.text, "false");
  EXPECT_EQ(store->saves(), 1);
  EXPECT_EQ(h.dispatch("get_analytics_enabled").text, "false");
  EXPECT_FALSE(started());
}

TEST_F(AnalyticsCommands, TrackEventQueuesOnlyTheInterfaceVocabulary) {
  ensure_started();
  const std::size_t before = endpoint().request_count();
  publish_switch(true);  // a fresh, empty generation
  for (const auto& [name, props] : std::vector<std::pair<std::string, Json>>{
           {"result_export", Json{{"format", "docx"}, {"path", "/home/me/secret.docx"}}},
           {"result_export", Json{{"format", "pdf"}}},
           {"app_open", Json::object()},
           {"login_prompt", Json(nullptr)},
       }) {
    const auto answer = h.dispatch("track_event", {{"name", name}, {"props", props}});
    EXPECT_TRUE(answer.resolved);
    EXPECT_EQ(answer.text, "null");
  }
  track(events::AppOpen{false});
  ASSERT_TRUE(endpoint().wait_for_requests(before + 1, 5s));
  const Json batch = Json::parse(endpoint().requests().at(before).body);
  EXPECT_EQ(batch["installId"], "first-install");
  ASSERT_EQ(batch["events"].size(), 2u);
  EXPECT_EQ(batch["events"][0]["name"], "result_export");
  EXPECT_EQ(batch["events"][0]["props"].dump(), R"({"format":"docx"})");
  EXPECT_EQ(batch["events"][1]["name"], "app_open");

  const auto missing = h.dispatch("track_event", {{"name", "result_copy"}});
  EXPECT_FALSE(missing.resolved);
  EXPECT_EQ(missing.failure_text(),
            "invalid args `props` for command `track_event`: command track_event missing required key props");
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
  EXPECT_EQ(current()->generation(), generation + 1);
  EXPECT_EQ(h.dispatch("get_analytics_enabled").text, "false");

  answer = h.dispatch("set_analytics_enabled", {{"enabled", true}});
  EXPECT_EQ(answer.text, "true");
  EXPECT_TRUE(current()->enabled());
  EXPECT_EQ(current()->generation(), generation + 2);

  store->fail_saves(true);
  answer = h.dispatch("set_analytics_enabled", {{"enabled", false}});
  EXPECT_FALSE(answer.resolved);
  EXPECT_EQ(answer.value().dump(), R"({"code":"412002","message":"保存设置失败"})");
  EXPECT_TRUE(current()->enabled());  // nothing changed
  EXPECT_EQ(current()->generation(), generation + 2);
  EXPECT_EQ(h.dispatch("get_analytics_enabled").text, "true");

  const auto bad = h.dispatch("set_analytics_enabled", {{"enabled", "no"}});
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.failure_text(),
            "invalid args `enabled` for command `set_analytics_enabled`: invalid type: string \"no\", expected a boolean");
}

TEST_F(AnalyticsCommands, OverlappingSetsLeaveThePipelineAsTheFileSays) {
  ensure_started();
  const auto generation = current()->generation();
  std::vector<std::jthread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([this, t] {
      std::minstd_rand random(static_cast<unsigned>(t));
      for (int i = 0; i < 200; ++i) ASSERT_TRUE(set_analytics_enabled(*store, random() % 2 == 0).has_value());
    });
  callers.clear();
  EXPECT_EQ(current()->enabled(), store->analytics_enabled());
  EXPECT_EQ(current()->generation(), generation + 1600);
  set_analytics_enabled(*store, true);
}

}  // namespace
}  // namespace pmx::analytics
