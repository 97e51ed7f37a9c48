#pragma once
// A small ChaCha stream generator (64-bit block counter, 64-bit stream id)
// for the start block of the eigen solver: seeded, so runs repeat exactly.
#include <array>
#include <cstddef>
#include <cstdint>

namespace pmx::transcribe_core {

class ChaChaRng {
 public:
  // `double_rounds` = 6 gives ChaCha12, 10 gives ChaCha20.
  ChaChaRng(const std::array<std::uint32_t, 8>& key, int double_rounds);

  // The key from a 64-bit seed by the usual PCG32 expansion.
  static ChaChaRng seed_from_u64(std::uint64_t seed, int double_rounds = 6);

  std::uint32_t next_u32();
  // Two consecutive keystream words, the first as the low half.
  std::uint64_t next_u64();
  // Uniform in [low, high) from one 64-bit output (52 random mantissa bits).
  double uniform(double low, double high);

 private:
  void refill();
  std::array<std::uint32_t, 16> state_{};
  std::array<std::uint32_t, 16> block_{};
  std::size_t index_ = 16;
  int double_rounds_;
};

}  // namespace pmx::transcribe_core
