#include "shell/main_loop.hpp"

#include <glib.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pmx::shell
