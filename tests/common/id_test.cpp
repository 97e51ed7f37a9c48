/*
 * Checks that version 7 UUIDs are well formed, unique across threads and ascending when compared
 * as text. The first tests draw from new_uuid_v7() on the real clock; the later ones drive a
 * UuidV7Generator with a fake clock and random source, to reach a clock that steps back and a
 * counter that overflows.
 */
#include "common/id.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string_view>
#include <set>
#include <thread>

namespace pmx::id {
namespace {

// 8-4-4-4-12 lowercase hex, version 7, variant 8/9/a/b.
bool well_formed(const std::string& id) {
  // The length goes first because the fixed positions 14 and 19 are indexed below.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !std::isxdigit(static_cast<unsigned char>(id[i])) || std::isupper(id[i])) return false;
  }
  return id[14] == '7' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(NewUuidV7, HundredThousandAscendAsText) {
  std::string previous = new_uuid_v7();
  ASSERT_TRUE(well_formed(previous)) << previous;
  for (int i = 0; i < 100000; ++i) {
    std::string next = new_uuid_v7();
    ASSERT_LT(previous, next) << "at " << i;
    previous = std::move(next);
  }
}

TEST(NewUuidV7, ConcurrentDrawsAreUniqueAndWellFormed) {
  constexpr int kThreads = 8, kPerThread = 50000;
  // Every thread fills only its own slot and the outer vector is never resized, so no lock is
  // needed.
  std::vector<std::vector<std::string>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      drawn[t].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(new_uuid_v7());
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& ids : drawn) {
    // Order is promised within one thread's draws; across threads only uniqueness is checked, by
    // the set dropping duplicates from the 400000.
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    for (const auto& id : ids) {
      ASSERT_EQ(id.size(), 36u);
      ASSERT_TRUE(well_formed(id)) << id;
      all.insert(id);
    }
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(NewUuidV7, TimestampIsTheCurrentMillisecond) {
  const auto before = now_millis();
  const auto id = new_uuid_v7();
  const auto after = now_millis();
  // The first 12 hex digits, with the dash at position 8 skipped, are the 48-bit millisecond
  // timestamp.
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  const auto ms = static_cast<std::int64_t>(std::stoull(hex, nullptr, 16));
  // The generator may run a millisecond ahead after a burst; never behind.
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after + 1000);
}

// These keep their values from one test to the next, so a test sets both before its first draw.
std::int64_t fake_now = 0;
std::uint64_t fake_random = 0;
std::int64_t fake_clock() { return fake_now; }
std::uint64_t fake_rng() { return fake_random; }

TEST(UuidV7Generator, AscendsAcrossClockStepBackAndCounterOverflow) {
  UuidV7Generator gen(&fake_clock, &fake_rng);
  fake_now = 1'700'000'000'000;
  fake_random = ~std::uint64_t{0};  // the largest counter seed: overflow comes fast
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(gen.next());
  fake_now -= 60'000;  // the clock steps back a minute
  for (int i = 0; i < 5; ++i) ids.push_back(gen.next());
  // Now a minute past the starting time, so the clock is ahead of it again.
  fake_now += 120'000;
  ids.push_back(gen.next());
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << i;
  for (const auto& id : ids) EXPECT_TRUE(well_formed(id)) << id;
}

TEST(UuidV7Generator, CounterOverflowBorrowsTheNextMillisecond) {
  // Counter values 0 to 3 allow at most four identifiers a millisecond, so the twelve draws below
  // need at least three: 1000, 1001 and 1002.
  UuidV7Generator gen(&fake_clock, &fake_rng, /*counter_max=*/3);
  fake_now = 1000;
  fake_random = 0;
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(gen.next());  // many more than 4 per millisecond
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_LT(ids[i - 1], ids[i]) << i;
  // The borrowed milliseconds show in the timestamp field.
  EXPECT_NE(ids.front().substr(0, 13), ids.back().substr(0, 13));
  // When the real clock catches up, identifiers still ascend.
  fake_now = 1001;
  // The clock reads 1001 while the last identifier already carries 1002 or later, so the generator
  // must go on from its own time.
  const auto later = gen.next();
  EXPECT_LT(ids.back(), later);
}

}  // namespace
}  // namespace pmx::id
