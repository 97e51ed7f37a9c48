#include "shell/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace pmx::shell {
namespace {

// What the main loop ran, in order: "[a b]" for one batch of events, "p" for
// a posted task.
struct Runs {
  std::vector<std::string> order;
  EventBatches events{[this](std::vector<QueuedEvent> batch) {
    std::string text = "[";
    for (const auto& event : batch) text += (text.size() > 1 ? " " : "") + event.name;
    order.push_back(text + "]");
  }};
  void post(std::string name) {
    post_to_main([this, name] { order.push_back(name); });
  }
  void run_loop() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }
};

TEST(EventBatches, EventsJoinABatchOnlyWhileNothingElseWasPostedAfterIt) {
  Runs runs;
  runs.events.post("e1", "{}");
  runs.events.post("e2", "{}");
  runs.post("answer");
  runs.events.post("e3", "{}");
  runs.events.post("e4", "{}");
  runs.run_loop();
  // A batch the main loop has taken is closed: later events start a new one.
  runs.events.post("e5", "{}");
  runs.run_loop();
  runs.events.post("e6", "{}");
  runs.run_loop();
  EXPECT_EQ(runs.order, (std::vector<std::string>{"[e1 e2]", "answer", "[e3 e4]", "[e5]", "[e6]"}));
}

// Several threads emit while others post: nothing is lost, and each thread's
// events and posts run in the order that thread made them.
TEST(EventBatches, KeepsEachThreadsOrderUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::pair<int, int>> seen;  // (thread, step) in the order run
  EventBatches events([&](std::vector<QueuedEvent> batch) {
    for (const auto& event : batch) seen.emplace_back(std::stoi(event.name), std::stoi(event.payload_json));
  });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          if (i % 7 == 3) {
            post_to_main([&seen, t, i] { seen.emplace_back(t, i); });
          } else {
            events.post(std::to_string(t), std::to_string(i));
          }
        }
      });
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.size() < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
  std::map<int, int> next;
  for (const auto& [thread, step] : seen) {
    EXPECT_EQ(step, next[thread]) << "thread " << thread;
    next[thread] = step + 1;
  }
}

// Counts where the objects a callback holds were released: the stand-in for a
// script message's reply, whose release off the main thread corrupts WebKit.
struct Releases {
  std::atomic<int> on_main{0};
  std::atomic<int> off_main{0};
  std::shared_ptr<void> probe() {
    return std::shared_ptr<void>(nullptr, [this](void*) { (on_main_thread() ? on_main : off_main)++; });
  }
  // Runs the main loop until `count` probes were released, or a minute passed.
  void wait_for(int count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (on_main + off_main < count && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, FALSE);
  }
};

TEST(MainThreadCallback, RunsAndReleasesOnTheMainThreadWhoeverCallsOrDropsIt) {
  Releases releases;
  std::vector<std::string> ran;  // "<text>:<main|worker>"
  const auto callback = [&](std::string name) {
    return MainThreadCallback<std::string>([&ran, probe = releases.probe(), name](std::string text) {
      ran.push_back(name + text + (on_main_thread() ? ":main" : ":worker"));
    });
  };
  // Called on the main thread: at once, before the call returns.
  auto inline_call = callback("inline");
  inline_call("!");
  EXPECT_EQ(ran, std::vector<std::string>{"inline!:main"});
  EXPECT_FALSE(inline_call);
  inline_call("again");  // a second call does nothing
  // Posted on the main thread: not before the loop's next turn.
  auto posted = callback("posted");
  posted.post("!");
  EXPECT_EQ(ran.size(), 1u);
  // Called, and dropped uncalled, on other threads.
  auto called = callback("worker");
  auto dropped = callback("dropped");
  std::thread([&] {
    called("!");
    auto gone = std::move(dropped);
  }).join();
  releases.wait_for(4);
  EXPECT_EQ(ran, (std::vector<std::string>{"inline!:main", "posted!:main", "worker!:main"}));
  EXPECT_EQ(releases.on_main, 4);
  EXPECT_EQ(releases.off_main, 0);
}

TEST(MainThreadCallback, ReleasesOnTheMainThreadUnderContention) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  Releases releases;
  int answered = 0;
  std::vector<MainThreadCallback<int>> callbacks;
  for (int i = 0; i < kThreads * kEach; ++i)
    callbacks.emplace_back([&answered, probe = releases.probe()](int) { ++answered; });
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
          auto mine = std::move(callbacks[i]);
          if (i % 3 == 0) mine.post(i);
          else if (i % 3 == 1) mine(i);
          // else dropped uncalled
        }
      });
    }
    // The main loop runs while the workers call, so each release races the worker's.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (releases.on_main + releases.off_main < kThreads * kEach / 3 && std::chrono::steady_clock::now() < deadline)
      g_main_context_iteration(nullptr, FALSE);
  }
  releases.wait_for(kThreads * kEach);
  EXPECT_EQ(releases.off_main, 0);
  EXPECT_EQ(releases.on_main, kThreads * kEach);
  int called = 0;
  for (int i = 0; i < kThreads * kEach; ++i) called += i % 3 != 2;
  EXPECT_EQ(answered, called);
}

TEST(ExpectMainThread, StopsTheProgramOffTheMainThreadInCheckedBuilds) {
  expect_main_thread();  // on the main thread: nothing happens
  if (!kThreadChecks) GTEST_SKIP() << "release build: the check compiles to nothing";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(std::thread([] { expect_main_thread(); }).join(), "off_main_thread");
}

}  // namespace
}  // namespace pmx::shell
