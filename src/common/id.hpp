#pragma once
#include <cstdint>
#include <string>

namespace pmx {

// Milliseconds since the Unix epoch.
std::int64_t now_millis();

namespace id {

// A new lowercase hyphenated UUID version 7. Identifiers drawn in one process
// ascend as text in draw order, even across a clock step back or a burst that
// exhausts the per-millisecond counter.
std::string new_uuid_v7();

// The generator behind new_uuid_v7, with the clock and random source injected
// so tests can step the clock back and force counter overflow.
class UuidV7Generator {
 public:
  using Clock = std::int64_t (*)();
  using Random = std::uint64_t (*)();
  // counter_max below 2^42-1 lets tests reach the overflow path quickly.
  UuidV7Generator(Clock clock, Random random, std::uint64_t counter_max = (std::uint64_t{1} << 42) - 1)
      : clock_(clock), random_(random), counter_max_(counter_max) {}
  std::string next();

 private:
  Clock clock_;
  Random random_;
  std::uint64_t counter_max_;
  std::int64_t last_ms_ = -1;
  std::uint64_t counter_ = 0;  // 42 bits: 12 in rand_a, the top 30 of rand_b
};

}  // namespace id
}  // namespace pmx
