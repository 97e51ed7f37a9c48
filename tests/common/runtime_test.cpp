/*
 * Runs channels, a thread-pool runtime and a queueing mutex under real threads and checks what
 * each side observes at close, at capacity and at shutdown. Where a thread should already be
 * waiting, the test sleeps briefly or polls a counter before it triggers the event that ends the
 * wait. Promises and shared futures serve as gates: tasks park on one until the test opens it, so
 * "still blocked" is a state the test controls.
 */
#include "common/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "common/channel.hpp"
#include "common/fair_mutex.hpp"

namespace pmx {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ReceiverSeesCloseOnlyAfterLastSenderAndDrain) {
  auto [tx, rx] = channel<int>();
  {
    // The copy counts as a sender of its own; its end at the closing brace must not close the
    // channel while tx lives.
    Sender<int> second = tx;
    EXPECT_EQ(second.try_send(1), SendResult::Sent);
  }
  EXPECT_EQ(tx.try_send(2), SendResult::Sent);
  EXPECT_FALSE(rx.is_closed());
  { auto drop = std::move(tx); }
  // Values sent before the close are still delivered, then the close.
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(rx.recv(), 2);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(rx.is_closed());
}

TEST(Channel, TrySendNeverBlocksOnAFullChannel) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_EQ(tx.try_send(1), SendResult::Sent);
  EXPECT_EQ(tx.try_send(2), SendResult::Sent);
  // Capacity 2 is used up by 1 and 2, so 3 is refused and not stored; taking out 1 frees the slot
  // it then gets.
  EXPECT_EQ(tx.try_send(3), SendResult::Full);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(tx.try_send(3), SendResult::Sent);
}

TEST(Channel, SendersLearnWhenTheReceiverIsGone) {
  auto pair = channel<int>(1);
  Sender<int> tx = pair.first;
  ASSERT_EQ(tx.try_send(1), SendResult::Sent);
  std::thread blocked([&] { EXPECT_FALSE(tx.send(2)); });  // full: waits until the receiver goes
  // The sleep only makes the blocked path likely. If send starts late it must return false all the
  // same, so timing alone cannot fail the test.
  std::this_thread::sleep_for(20ms);
  { auto rx = std::move(pair.second); }
  blocked.join();
  EXPECT_EQ(tx.try_send(3), SendResult::Closed);
}

TEST(Channel, RecvWaitsAcrossThreadsAndTimesOut) {
  auto [tx, rx] = channel<std::string>();
  // With a live sender nullopt means a timeout; is_closed tells it from a close.
  EXPECT_EQ(rx.recv_for(10ms), std::nullopt);
  EXPECT_FALSE(rx.is_closed());
  // The closure becomes the sole sender, so the end of the thread closes the channel and the last
  // recv returns instead of waiting forever.
  std::thread producer([tx = std::move(tx)] {
    std::this_thread::sleep_for(10ms);
    tx.send("late");
  });
  EXPECT_EQ(rx.recv(), "late");
  producer.join();
  EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, CloseWakesAReceiveWaitingOnAnotherThread) {
  auto [tx, rx] = channel<int>();
  std::promise<void> waiting;
  std::thread receiver([&, &rx = rx] {
    waiting.set_value();
    EXPECT_EQ(rx.recv(), std::nullopt);
  });
  waiting.get_future().wait();
  std::this_thread::sleep_for(20ms);  // let it block in recv
  // tx is still alive here, so nullopt can only come from this call.
  rx.close();
  receiver.join();
}

TEST(Runtime, RunsTasksTimersAndBlockingWork) {
  Runtime runtime(2, 2);
  std::promise<int> done;
  runtime.spawn([&] { done.set_value(7); });
  EXPECT_EQ(done.get_future().get(), 7);

  EXPECT_EQ(runtime.run_blocking([] { return 41 + 1; }).get(), 42);
  // The exception is kept in the future and rethrown by get().
  auto failing = runtime.run_blocking([]() -> int { throw std::runtime_error("boom"); });
  EXPECT_THROW(failing.get(), std::runtime_error);

  std::atomic<int> fired{0};
  auto keep = runtime.after(5ms, [&] { fired += 1; });
  // The weights separate the outcomes: 1 means only the kept timer ran, 101 that the cancel had no
  // effect.
  auto cancelled = runtime.after(200ms, [&] { fired += 100; });
  cancelled.cancel();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired.load(), 1);

  // A throwing task does not take a pool thread down.
  runtime.spawn([] { throw std::runtime_error("task failure"); });
  EXPECT_EQ(runtime.run_blocking([] { return 1; }).get(), 1);
}

// Two tasks stuck on a long wait leave room for others, whatever the machine.
TEST(Runtime, DefaultPoolRunsOthersBesideTwoLongWaits) {
  Runtime runtime;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  for (int i = 0; i < 2; ++i) runtime.spawn([released] { released.wait(); });
  std::promise<void> third, fourth;
  runtime.spawn([&] { third.set_value(); });
  runtime.spawn([&] { fourth.set_value(); });
  // Both waiters hold their threads until the release below, so this needs a further one. The 60 s
  // only bound a failure.
  EXPECT_EQ(third.get_future().wait_for(60s), std::future_status::ready);
  EXPECT_EQ(fourth.get_future().wait_for(60s), std::future_status::ready);
  release.set_value();
}

// Tasks that wait long on a lock take no pool thread: with every worker of a
// one-worker pool free, a waiting dedicated task leaves spawn working, and
// shutdown still waits for it to end.
TEST(Runtime, DedicatedTasksLeaveThePoolsFreeAndEndBeforeShutdownReturns) {
  auto runtime = std::make_unique<Runtime>(1, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    runtime->spawn_dedicated([&ended, released] {
      released.wait();
      ended += 1;
    });
  }
  std::promise<int> answered;
  runtime->spawn([&] { answered.set_value(1); });
  EXPECT_EQ(answered.get_future().get(), 1);
  EXPECT_EQ(runtime->run_blocking([] { return 2; }).get(), 2);
  EXPECT_EQ(ended.load(), 0);

  // shutdown blocks this thread until the dedicated tasks end, so another thread has to open the
  // gate.
  std::thread releaser([&] {
    std::this_thread::sleep_for(20ms);
    release.set_value();
  });
  runtime->shutdown();
  EXPECT_EQ(ended.load(), 3);
  releaser.join();
}

TEST(FairMutex, ServesWaitersInArrivalOrder) {
  FairMutex mutex;
  std::vector<int> order;
  mutex.lock();
  std::vector<std::thread> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      std::lock_guard lock(mutex);
      order.push_back(i);
    });
    // Waiter i takes its ticket before i+1 starts.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    // The count includes the holder: the test's own lock plus waiters 0 to i make i + 2, so 2
    // after the first waiter.
    while (mutex.queued() < static_cast<std::uint64_t>(i) + 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(mutex.queued(), static_cast<std::uint64_t>(i) + 2);
  }
  mutex.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_TRUE(mutex.try_lock());
  // The same thread asks again and gets false: the lock is not recursive.
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
}

}  // namespace
}  // namespace pmx
