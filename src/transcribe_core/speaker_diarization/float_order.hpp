#pragma once
// The total order of floats (negative NaN < -inf < ... < -0 < +0 < ... < +inf < NaN).
#include <bit>
#include <cstdint>

namespace pmx::transcribe_core {

inline std::int32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

// <0, 0, >0 like a three-way comparison.
inline int total_compare(float a, float b) {
  const auto ka = total_order_key(a);
  const auto kb = total_order_key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

}  // namespace pmx::transcribe_core
