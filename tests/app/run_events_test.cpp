/*
 * Checks what the program does when it is asked to quit, when it ends and when it is started a
 * second time. on_exit_requested turns the answer of live_recording_open into Proceed or Hold, and
 * on Hold it shows the window and tells it by an event; on_exit then gives the analytics flush
 * until a deadline and gives up with a warning. Two handle classes stand in for the window: one
 * counts how often it is shown, the other also refuses events.
 */
#include "app/run_events.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "live_recording/live_recording_service.hpp"
#include "support/dispatch_harness.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::app {
namespace {

using namespace std::chrono_literals;
using command::AppHandle;
using command::AppPaths;
using command::ServiceRegistry;
using test::LogCapture;

class CountingHandle final : public test::FakeAppHandle {
 public:
  void show_main_window() override { ++shows; }
  int shows = 0;
};

// Its emit throws, as when the window has gone, to show that a lost event neither lets the exit
// through nor stops the window from being shown.
class FailingEmitHandle final : public AppHandle {
 public:
  const AppPaths& paths() const override { return paths_; }
  void emit(std::string_view, const Json&) override { throw std::runtime_error("window is gone"); }
  void show_main_window() override { ++shows; }
  int shows = 0;

 private:
  AppPaths paths_;
};

TEST(ExitRequest, GoesAheadWithoutALiveRecording) {
  LogCapture logs;
  CountingHandle app;
  ServiceRegistry registry;
  // Nothing can be open before the live recording service exists.
  EXPECT_FALSE(live_recording_open(registry));
  EXPECT_EQ(on_exit_requested(false, app), ExitDecision::Proceed);
  EXPECT_EQ(app.shows, 0);
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(logs.messages().empty());
}

TEST(ExitRequest, HeldWhileARecordingIsOpenEveryTime) {
  LogCapture logs;
  CountingHandle app;
  // Asked twice, because an earlier held request must not let the next one through or leave it
  // silent.
  for (int request = 1; request <= 2; ++request) {
    EXPECT_EQ(on_exit_requested(true, app), ExitDecision::Hold);
    EXPECT_EQ(app.shows, request);
    ASSERT_EQ(app.events().size(), static_cast<std::size_t>(request));
    EXPECT_EQ(app.events().back().first, "recording://exit-requested");
    EXPECT_TRUE(app.events().back().second.is_null());
  }
  const auto records = logs.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].message, "[recording][event] exit_held");
  EXPECT_EQ(records[0].level, log::Level::Info);
  EXPECT_EQ(records[0].target, "pelmarotix_lib");
}

// The guard reads the registered service's board: open from the start of a
// recording through pause and finishing, until stop closes it.
TEST(ExitRequest, HeldFromTheBoardsOpeningUntilItsClose) {
  const test::ScratchDir dir("exit-guard");
  auto app = std::make_shared<CountingHandle>();
  ServiceRegistry registry;
  // The test touches only the service's board, so null pointers serve for the other parts and the
  // usage callback does nothing.
  auto live = std::make_shared<live_recording::LiveRecordingService>(
      app, nullptr, nullptr, nullptr, dir,
      live_recording::LiveRecordingOptions{.usage = [](const analytics::events::AnalyticsEvent&) {}});
  registry.manage(live);
  EXPECT_FALSE(live_recording_open(registry));

  live->board()->open();
  using live_recording::LiveRecordingStatus;
  for (const auto status : {LiveRecordingStatus::Recording, LiveRecordingStatus::Paused, LiveRecordingStatus::Finishing}) {
    live->board()->set_status(status, 1000);
    EXPECT_TRUE(live_recording_open(registry)) << wire_name(status);
    EXPECT_EQ(on_exit_requested(live_recording_open(registry), *app), ExitDecision::Hold);
  }
  EXPECT_EQ(app->shows, 3);

  live->board()->close(std::nullopt);
  EXPECT_FALSE(live_recording_open(registry));
  EXPECT_EQ(on_exit_requested(live_recording_open(registry), *app), ExitDecision::Proceed);
}

TEST(ExitRequest, StaysHeldWhenTheEventCannotBeSent) {
  LogCapture logs;
  FailingEmitHandle app;
  EXPECT_EQ(on_exit_requested(true, app), ExitDecision::Hold);
  EXPECT_EQ(app.shows, 1);
  EXPECT_TRUE(logs.contains("[recording][event] emit_failed error=window is gone"));
}

TEST(ExitFlush, FinishedFlushEndsQuietly) {
  LogCapture logs;
  std::promise<void> flushed;
  flushed.set_value();
  on_exit(flushed.get_future(), std::chrono::steady_clock::now() + 2s);
  // A default-constructed future has no shared state and waiting on it is undefined, so on_exit
  // has to check valid() first.
  on_exit(std::future<void>{}, std::chrono::steady_clock::now() + 2s);  // never started
  EXPECT_TRUE(logs.messages().empty());
}

TEST(ExitFlush, FlushThatFinishesInTimeIsWaitedFor) {
  LogCapture logs;
  std::promise<void> flushed;
  std::thread worker([&] {
    std::this_thread::sleep_for(50ms);
    flushed.set_value();
  });
  const auto start = std::chrono::steady_clock::now();
  on_exit(flushed.get_future(), start + 2s);
  // 40 ms rather than 50, since the worker may begin its sleep before start is read.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  // Joined while `flushed` is alive, as the thread refers to it.
  worker.join();
  EXPECT_TRUE(logs.messages().empty());
}

TEST(ExitFlush, HangingFlushIsAbandonedAtTheDeadline) {
  LogCapture logs;
  // Kept alive past the call: destroying an unfulfilled promise would make the future ready with
  // broken_promise.
  std::promise<void> never;
  const auto deadline = std::chrono::steady_clock::now() + 100ms;
  on_exit(never.get_future(), deadline);
  EXPECT_GE(std::chrono::steady_clock::now(), deadline);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "[analytics][worker] exit_flush_timeout");
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].target, "pelmarotix_lib");
}

TEST(SecondInstance, ShowsTheMainWindow) {
  CountingHandle app;
  // An unknown option and a foreign folder still lead to the window being shown.
  on_second_instance(app, {"pelmarotix", "--whatever"}, "/elsewhere");
  EXPECT_EQ(app.shows, 1);
}

}  // namespace
}  // namespace pmx::app
