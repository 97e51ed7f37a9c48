#include "common/id.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <mutex>

namespace pmx {

std::int64_t now_millis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace id {
namespace {

std::uint64_t os_random() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    // The OS source failing is not recoverable in a useful way; fall back to a
    // clock-seeded mix rather than failing an identifier.
    value = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
            0x9e3779b97f4a7c15ULL;
  }
  return value;
}

void put_hex(std::string& out, std::uint64_t value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out.push_back(kHex[(value >> (i * 4)) & 0xf]);
}

}  // namespace

std::string UuidV7Generator::next() {
  std::int64_t ms = clock_();
  if (ms > last_ms_) {
    last_ms_ = ms;
    // Leave the top counter bit clear so a burst has room to count up.
    counter_ = random_() & (counter_max_ >> 1);
  } else {
    // Same millisecond, or the clock stepped back: keep the last timestamp and
    // count on; on overflow borrow the next millisecond (RFC 9562 §6.2).
    if (counter_ >= counter_max_) {
      ++last_ms_;
      counter_ = random_() & (counter_max_ >> 1);
    } else {
      ++counter_;
    }
  }
  const auto ts = static_cast<std::uint64_t>(last_ms_) & 0xffffffffffffULL;
  const std::uint64_t rand_a = (counter_ >> 30) & 0xfff;
  const std::uint64_t rand_b = ((counter_ & 0x3fffffffULL) << 32) | (random_() & 0xffffffffULL);

  std::string out;
  out.reserve(36);
  put_hex(out, ts >> 16, 8);
  out.push_back('-');
  put_hex(out, ts & 0xffff, 4);
  out.push_back('-');
  put_hex(out, 0x7000 | rand_a, 4);
  out.push_back('-');
  // variant 10 followed by the top 14 of rand_b's 62 bits
  put_hex(out, 0x8000 | ((rand_b >> 48) & 0x3fff), 4);
  out.push_back('-');
  put_hex(out, rand_b & 0xffffffffffffULL, 12);
  return out;
}

std::string new_uuid_v7() {
  static std::mutex mutex;
  static UuidV7Generator generator(&now_millis, &os_random);
  std::lock_guard lock(mutex);
  return generator.next();
}

}  // namespace id
}  // namespace pmx
