/*
 * Drives the analytics worker end to end against a loopback HTTP server and checks which events
 * arrive, in what batches and in what order. Endpoint scripts the server's replies and supplies
 * the Options that point an Analytics at it; small helpers enqueue numbered events, poll for
 * progress and wait for shutdown. The worker runs on its own thread, so tests wait for a visible
 * sign, such as a post count, a log line or an empty channel, before they go on. The default flush
 * interval is an hour, which leaves uploads to a full batch, app_open or shutdown.
 */
#include "analytics/analytics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "support/net/loopback_server.hpp"
#include "support/log_capture.hpp"

namespace pmx::analytics {
namespace {

using namespace std::chrono_literals;
using net::testing::LoopbackServer;
using net::testing::RecordedRequest;
using net::testing::ScriptedReply;

// The analytics endpoint: answers success, failure or a slow success, and
// keeps every batch it was sent.
class Endpoint {
 public:
  enum class Mode { Ok, Fail, Slow };

  Endpoint()
      : server_([this](const RecordedRequest&) {
          switch (mode_.load()) {
            case Mode::Ok: return ScriptedReply::json(200, R"({"code":0})");
            case Mode::Fail: return ScriptedReply::json(500, R"({"code":"500001","message":"down"})");
            case Mode::Slow: {
              auto reply = ScriptedReply::json(200, R"({"code":0})");
              // Longer than the tests' 5 s waits, so an upload answered this way is still hanging
              // while they act.
              reply.delay_before_head = 10s;
              return reply;
            }
          }
          return ScriptedReply::json(200, "");
        }) {}

  void set(Mode mode) { mode_ = mode; }
  // An hour keeps the timer from firing during a test, so the flushes seen are the ones it
  // provokes.
  Options options(std::chrono::milliseconds interval = std::chrono::hours(1)) const {
    Options o;
    o.base_url = server_.base_url() + "/";
    o.app_version = "9.9.9";
    o.flush_interval = interval;
    return o;
  }
  bool wait_for_posts(std::size_t n) { return server_.wait_for_requests(n, 5s); }
  std::size_t posts() const { return server_.request_count(); }

  std::vector<Json> batches() const {
    std::vector<Json> out;
    for (const auto& r : server_.requests()) out.push_back(Json::parse(r.body));
    return out;
  }
  // The event names of batch `i`.
  std::vector<std::string> names(std::size_t i) const {
    std::vector<std::string> out;
    // Held in a variable because batches() returns by value; looping over a part of that temporary
    // could read it after its destruction. at() throws when batch i has not arrived, so wait for
    // the posts first.
    const auto all = batches();
    for (const auto& e : all.at(i)["events"]) out.push_back(e["name"]);
    return out;
  }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // Declared before server_, so it exists before the handler can read it and outlives the server.
  // Atomic because the test thread sets it while the handler reads it.
  std::atomic<Mode> mode_{Mode::Ok};
  LoopbackServer server_;
};

// Half-open, like send(): range(1, 51) gives e1 to e50, the names that send(a, 1, 51) enqueues.
std::vector<std::string> range(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

void send(Analytics& a, int from, int to) {
  for (int i = from; i < to; ++i) a.enqueue("e" + std::to_string(i), Json::object());
}

// Polls until `done` holds (at most 5 s).
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

long failures(const test::LogCapture& logs) {
  return std::ranges::count_if(logs.messages(), [](const std::string& m) { return m.starts_with("[analytics][worker] send_failed"); });
}

// The bounded wait turns a stuck worker into a failure instead of a hang. ASSERT_EQ returns from
// this helper alone, so the calling test carries on.
void finish(Analytics& a) { ASSERT_EQ(a.shutdown().wait_for(5s), std::future_status::ready); }

TEST(AnalyticsWorker, UploadsBatchBodyToTheEventsPath) {
  Endpoint endpoint;
  Analytics a({true, "install-1"}, endpoint.options());
  // This event alone would stay queued; the app_open after it flushes, so both arrive in one batch
  // and in this order.
  a.track(events::LoginCodeFail{"dns", "401003"});
  a.track(events::AppOpen{true});
  ASSERT_TRUE(endpoint.wait_for_posts(1));
  const auto request = endpoint.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/analytics/events");
  EXPECT_EQ(request.header("content-type"), "application/json");
  EXPECT_FALSE(request.header("authorization").has_value());
  const Json batch = Json::parse(request.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : batch.items()) keys.push_back(key);
  // Compared in order, and the list is not alphabetical, so it also fixes the order in which the
  // body's fields are written.
  EXPECT_EQ(keys, (std::vector<std::string>{"installId", "channel", "platform", "appVersion", "events"}));
  EXPECT_EQ(batch["installId"], "install-1");
  EXPECT_EQ(batch["channel"], "website");
  EXPECT_EQ(batch["platform"], "linux");
  EXPECT_EQ(batch["appVersion"], "9.9.9");
  ASSERT_EQ(batch["events"].size(), 2u);
  EXPECT_EQ(batch["events"][0]["props"].dump(), R"({"cause":"dns","error_code":"401003"})");
  EXPECT_THAT(batch["events"][1]["occurredAt"].get<std::string>(), ::testing::MatchesRegex("20[0-9-]+T[0-9:.]+Z"));
  finish(a);
}

TEST(AnalyticsWorker, FiftiethEventFlushesAndFailedBatchesComeBackFirst) {
  Endpoint endpoint;
  endpoint.set(Endpoint::Mode::Fail);
  Analytics a({true, "id"}, endpoint.options());
  test::LogCapture logs;
  send(a, 0, 50);  // fits the channel; the 50th accepted event triggers a flush
  ASSERT_TRUE(eventually([&] { return failures(logs) == 1; }));
  // The next trigger finds 100 queued, but e0 to e49 are retried first and their failure ends the
  // round, so e50 to e99 are not tried.
  send(a, 50, 100);
  ASSERT_TRUE(eventually([&] { return failures(logs) == 2; }));
  send(a, 100, 120);
  // Let the worker queue all 20, so the final flush finds 120 in the queue
  // rather than some still waiting in the channel.
  ASSERT_TRUE(eventually([&] { return a.waiting_events() == 0; }));
  endpoint.set(Endpoint::Mode::Ok);
  finish(a);

  // Two failed posts, then 120 events as 50 + 50 + 20.
  ASSERT_EQ(endpoint.posts(), 5u);
  EXPECT_EQ(endpoint.names(0), range(0, 50));
  EXPECT_EQ(endpoint.names(1), range(0, 50));  // the same batch first again
  EXPECT_EQ(endpoint.names(2), range(0, 50));
  EXPECT_EQ(endpoint.names(3), range(50, 100));
  EXPECT_EQ(endpoint.names(4), range(100, 120));
  EXPECT_EQ(std::ranges::count(logs.messages(), "[analytics][worker] send_failed count=50"), 2);
  for (const auto& r : logs.records()) EXPECT_EQ(r.target, "pelmarotix_lib::analytics::queue");
}

TEST(AnalyticsWorker, QueueKeepsTheNewest150WhileTheEndpointFails) {
  Endpoint endpoint;
  endpoint.set(Endpoint::Mode::Fail);
  Analytics a({true, "id"}, endpoint.options());
  test::LogCapture logs;
  for (int round = 0; round < 3; ++round) {
    send(a, round * 50, round * 50 + 50);
    ASSERT_TRUE(eventually([&] { return failures(logs) == round + 1; }));
  }
  // The 151st event exceeds the limit of 150 and pushes out the oldest, while one event is too few
  // to trigger a flush.
  send(a, 150, 151);
  ASSERT_TRUE(eventually([&] { return a.waiting_events() == 0; }));
  endpoint.set(Endpoint::Mode::Ok);
  finish(a);
  // Three failed rounds plus 150 events in three batches of 50.
  ASSERT_EQ(endpoint.posts(), 6u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(endpoint.names(i), range(0, 50));
  EXPECT_EQ(endpoint.names(3), range(1, 51));  // e0 gave way to e150
  EXPECT_EQ(endpoint.names(4), range(51, 101));
  EXPECT_EQ(endpoint.names(5), range(101, 151));
}

TEST(AnalyticsWorker, AppOpenFlushesAtOnceWithWhatCameBefore) {
  Endpoint endpoint;
  Analytics a({true, "id"}, endpoint.options());
  send(a, 0, 3);
  a.track(events::AppOpen{false});
  ASSERT_TRUE(endpoint.wait_for_posts(1));
  EXPECT_EQ(endpoint.names(0), (std::vector<std::string>{"e0", "e1", "e2", "app_open"}));
  finish(a);
}

TEST(AnalyticsWorker, TimerFlushesWhatIsQueued) {
  Endpoint endpoint;
  Analytics a({true, "id"}, endpoint.options(150ms));
  // One short of the fifty that trigger a flush, so the post can only come from the timer.
  send(a, 0, 49);
  ASSERT_TRUE(endpoint.wait_for_posts(1));
  EXPECT_EQ(endpoint.names(0), range(0, 49));
  finish(a);
}

TEST(AnalyticsWorker, SwitchChangeAbandonsTheUploadAndDropsOldGenerations) {
  Endpoint endpoint;
  endpoint.set(Endpoint::Mode::Slow);
  Analytics a({true, "id"}, endpoint.options());
  send(a, 0, 50);
  ASSERT_TRUE(endpoint.wait_for_posts(1));  // the upload hangs
  a.enqueue("stale", Json::object());       // waits in the channel, old generation
  const auto changed = std::chrono::steady_clock::now();
  // Set before the new generation starts, so its upload is answered at once; the hanging one keeps
  // its slow reply.
  endpoint.set(Endpoint::Mode::Ok);
  a.publish_switch(true);  // on again: still a new generation
  EXPECT_EQ(a.generation(), 1u);
  a.track(events::AppOpen{true});
  ASSERT_TRUE(endpoint.wait_for_posts(2));
  // Less than the 10 s delay, so the hanging upload was cut off and not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - changed, 5s);
  EXPECT_EQ(endpoint.names(1), (std::vector<std::string>{"app_open"}));
  finish(a);
  // Shutdown finds nothing left to send: neither the abandoned fifty nor "stale" is kept for a
  // retry.
  EXPECT_EQ(endpoint.posts(), 2u);
}

TEST(AnalyticsWorker, SwitchOffEmptiesEverythingAndOnStartsAfresh) {
  Endpoint endpoint;
  Analytics a({true, "id"}, endpoint.options());
  send(a, 0, 3);
  a.publish_switch(false);
  EXPECT_FALSE(a.enabled());
  send(a, 3, 6);  // dropped: the switch is off
  a.publish_switch(true);
  a.track(events::AppOpen{false});
  ASSERT_TRUE(endpoint.wait_for_posts(1));
  // e0 to e2 were queued or in the channel when the switch went off, and e3 to e5 were refused;
  // neither group survives.
  EXPECT_EQ(endpoint.names(0), (std::vector<std::string>{"app_open"}));
  finish(a);
}

TEST(AnalyticsShutdown, OffAcknowledgesWithoutUpload) {
  Endpoint endpoint;
  Analytics a({false, "id"}, endpoint.options());
  send(a, 0, 10);
  finish(a);
  EXPECT_EQ(endpoint.posts(), 0u);
  // Stopped: further requests return at once and events go nowhere.
  EXPECT_EQ(a.shutdown().wait_for(0s), std::future_status::ready);
}

TEST(AnalyticsShutdown, OnSendsWhatWaitsInTheChannel) {
  Endpoint endpoint;
  Analytics a({true, "id"}, endpoint.options());
  send(a, 0, 5);
  auto done = a.shutdown();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  // The queue goes first, then what was still waiting in the channel: one or
  // two posts, depending on how far the worker had got.
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < endpoint.posts(); ++i) std::ranges::copy(endpoint.names(i), std::back_inserter(sent));
  EXPECT_EQ(sent, range(0, 5));
  const auto posts = endpoint.posts();
  a.enqueue("late", Json::object());
  EXPECT_EQ(a.shutdown().wait_for(0s), std::future_status::ready);
  EXPECT_EQ(endpoint.posts(), posts);
}

TEST(AnalyticsShutdown, SecondRequestWhileTheFirstWaitsReturnsAtOnce) {
  Endpoint endpoint;
  endpoint.set(Endpoint::Mode::Slow);
  Analytics a({true, "id"}, endpoint.options());
  a.track(events::AppOpen{false});
  ASSERT_TRUE(endpoint.wait_for_posts(1));  // busy uploading
  auto first = a.shutdown();
  auto second = a.shutdown();
  EXPECT_EQ(second.wait_for(0s), std::future_status::ready);
  // The first future stays pending because the worker is still busy with the upload, whose reply
  // is 10 s away.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  // Leaving the scope abandons the hanging upload and ends the worker.
}

TEST(AnalyticsWorker, ClientThatCannotBeBuiltLogsOnceAndDropsEverything) {
  test::LogCapture logs;
  std::atomic<int> attempts{0};
  Options options;
  options.make_client = [&](std::string_view) -> std::expected<std::shared_ptr<auth::ApiClient>, auth::ApiClientError> {
    ++attempts;
    return std::unexpected(auth::ApiClientError::transport("Analytics HTTP initialization failed", auth::TransportCause::Init));
  };
  Analytics a({true, "id"}, options);
  // Waits up to 1 s (200 x 5 ms) for the worker to give up, so the events below meet a worker
  // without a client.
  for (int i = 0; i < 200 && !logs.contains("initialization_failed"); ++i) std::this_thread::sleep_for(5ms);
  a.track(events::AppOpen{true});
  send(a, 0, 60);
  EXPECT_EQ(a.shutdown().wait_for(1s), std::future_status::ready);
  // One attempt in all: neither app_open nor passing fifty events makes the worker try again.
  EXPECT_EQ(attempts.load(), 1);
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{"[analytics][worker] initialization_failed"}));
  EXPECT_EQ(logs.records().at(0).level, log::Level::Warn);
}

TEST(AnalyticsEnqueue, FullChannelDropsWithoutWaiting) {
  Endpoint endpoint;
  endpoint.set(Endpoint::Mode::Slow);
  Analytics a({true, "id"}, endpoint.options());
  a.track(events::AppOpen{false});
  ASSERT_TRUE(endpoint.wait_for_posts(1));  // the worker takes no events now
  const auto started = std::chrono::steady_clock::now();
  // If enqueue waited for room, it would sit out the slow reply of 10 s and miss the 2 s limit.
  send(a, 0, 1000);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

}  // namespace
}  // namespace pmx::analytics
