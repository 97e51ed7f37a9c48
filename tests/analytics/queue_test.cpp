/*
 * Tests the bounded event queue, the timestamp text and the JSON body of a batch. A sender takes
 * events from the front and can restore them if they must be sent again, so most queue checks
 * concern order and which end loses events at the limit.
 */
#include "analytics/queue.hpp"

#include <gtest/gtest.h>

namespace pmx::analytics {
namespace {

using namespace std::chrono;

Event named(int i) { return Event{"e" + std::to_string(i), "t", Json::object(), 0}; }

std::vector<std::string> names(const Queue& q) {
  std::vector<std::string> out;
  for (const auto& e : q.events()) out.push_back(e.name);
  return out;
}

TEST(Queue, KeepsTheNewest150) {
  Queue q;
  // Pushes e0 to e150, one more than fits, so only e0 is lost.
  for (int i = 0; i < 151; ++i) q.push(named(i));
  ASSERT_EQ(q.size(), 150u);
  EXPECT_EQ(q.events().front().name, "e1");
  EXPECT_EQ(q.events().back().name, "e150");
}

TEST(Queue, RestorePutsTheBatchBackInFrontInItsOrder) {
  Queue q;
  for (int i = 0; i < 5; ++i) q.push(named(i));
  auto batch = q.take_front(3);
  ASSERT_EQ(batch.size(), 3u);
  q.push(named(5));
  q.restore(std::move(batch));
  EXPECT_EQ(names(q), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4", "e5"}));

  // Over the bound the front gives way, even if it came back from a batch.
  Queue full;
  // Taking 50 leaves e50 to e149, ten pushes make 110, and restoring e0 to e49 makes 160. The ten
  // oldest, e0 to e9, are dropped, leaving e10 in front.
  for (int i = 0; i < 150; ++i) full.push(named(i));
  auto first = full.take_front(50);
  for (int i = 150; i < 160; ++i) full.push(named(i));
  full.restore(std::move(first));
  EXPECT_EQ(full.size(), 150u);
  EXPECT_EQ(full.events().front().name, "e10");
}

TEST(OccurredAt, Rfc3339WithTrimmedFraction) {
  const auto base = sys_days{year{2026} / 3 / 1} + hours{8} + minutes{15} + seconds{30};
  EXPECT_EQ(format_occurred_at(base), "2026-03-01T08:15:30Z");
  EXPECT_EQ(format_occurred_at(base + milliseconds{250}), "2026-03-01T08:15:30.25Z");
  EXPECT_EQ(format_occurred_at(base + nanoseconds{1}), "2026-03-01T08:15:30.000000001Z");
  EXPECT_EQ(format_occurred_at(sys_days{year{1969} / 12 / 31} + nanoseconds{123'000'000}), "1969-12-31T00:00:00.123Z");
  // Day and time of day are passed separately because a 64-bit nanosecond count from 1970 ends in
  // the year 2262.
  EXPECT_EQ(format_occurred_at(sys_days{year{9999} / 12 / 31}, hours{23}), "9999-12-31T23:00:00Z");
  // RFC 3339 years have exactly four digits, so years outside 0 to 9999 give no text.
  EXPECT_FALSE(format_occurred_at(sys_days{year{10000} / 1 / 1}, nanoseconds{0}).has_value());
  EXPECT_FALSE(format_occurred_at(sys_days{year{-1} / 12 / 31}, nanoseconds{0}).has_value());
}

TEST(Batch, MembersInOrder) {
  Context context{"id-1", "website", "linux", "0.5.1"};
  // The trailing 7 stays inside the program and does not appear in the JSON.
  const std::vector<Event> events = {{"app_open", "2026-03-01T08:15:30Z", Json{{"logged_in", true}}, 7}};
  EXPECT_EQ(batch_json(context, events).dump(),
            R"({"installId":"id-1","channel":"website","platform":"linux","appVersion":"0.5.1",)"
            R"("events":[{"name":"app_open","occurredAt":"2026-03-01T08:15:30Z","props":{"logged_in":true}}]})");
}

}  // namespace
}  // namespace pmx::analytics
