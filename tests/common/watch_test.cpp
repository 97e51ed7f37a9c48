/*
 * Checks a one-value channel in which a send counts as a change even when the value is equal, and
 * a slow receiver gets just the newest value. Each end notices when the other is gone.
 */
#include "common/watch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace pmx {
namespace {

TEST(Watch, EverySendWakesEvenWithTheSameValue) {
  auto [sender, receiver] = watch<int>(0);
  EXPECT_EQ(receiver.changed_for(std::chrono::milliseconds(1)), std::nullopt);
  ASSERT_TRUE(sender.send(5));
  EXPECT_EQ(receiver.changed(), 5);
  ASSERT_TRUE(sender.send(5));
  EXPECT_EQ(receiver.changed(), 5);
  ASSERT_TRUE(sender.send(6));
  ASSERT_TRUE(sender.send(7));
  EXPECT_EQ(receiver.changed(), 7);  // only the latest value is kept
  EXPECT_EQ(receiver.latest(), 7);
}

TEST(Watch, SendFailsOnceNoReceiverIsLeftAndReceiversSeeTheSenderGo) {
  auto [sender, receiver] = watch<int>(0);
  {
    auto copy = receiver;
    { auto dropped = std::move(receiver); }
    EXPECT_TRUE(sender.send(1));
    EXPECT_EQ(copy.changed(), 1);
  }
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(2));

  auto [sender2, receiver2] = watch<int>(0);
  // The wait may begin before or after the sender goes; changed() has to give nullopt in both
  // cases.
  std::thread waiting([&receiver2] { EXPECT_EQ(receiver2.changed(), std::nullopt); });
  { auto gone = std::move(sender2); }
  waiting.join();
  EXPECT_TRUE(receiver2.sender_gone());
}

}  // namespace
}  // namespace pmx
