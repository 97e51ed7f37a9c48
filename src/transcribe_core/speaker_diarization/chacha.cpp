/*
 * Produces a repeatable stream of random numbers by running the ChaCha block function over a
 * 16-word state, computing a new block only when a draw finds the current one used up.
 */
#include "transcribe_core/speaker_diarization/chacha.hpp"

#include <bit>

namespace pmx::transcribe_core {
namespace {

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) {
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
  x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
  x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

}  // namespace

ChaChaRng::ChaChaRng(const std::array<std::uint32_t, 8>& key, int double_rounds) : double_rounds_(double_rounds) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = key[i];
  // Words 12-13: block counter, 14-15: stream id; all start at 0.
}

ChaChaRng ChaChaRng::seed_from_u64(std::uint64_t seed, int double_rounds) {
  constexpr std::uint64_t kMul = 6364136223846793005ULL;
  constexpr std::uint64_t kInc = 11634580027462260723ULL;
  std::uint64_t state = seed;
  std::array<std::uint32_t, 8> key{};
  for (auto& word : key) {
    // The state steps before each output, so with seed 0 the first key word comes from kInc.
    state = state * kMul + kInc;
    const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return ChaChaRng(key, double_rounds);
}

void ChaChaRng::refill() {
  block_ = state_;
  for (int i = 0; i < double_rounds_; ++i) {
    quarter_round(block_, 0, 4, 8, 12);
    quarter_round(block_, 1, 5, 9, 13);
    quarter_round(block_, 2, 6, 10, 14);
    quarter_round(block_, 3, 7, 11, 15);
    // The four calls above mix columns; these four mix diagonals, so changes spread across
    // columns.
    quarter_round(block_, 0, 5, 10, 15);
    quarter_round(block_, 1, 6, 11, 12);
    quarter_round(block_, 2, 7, 8, 13);
    quarter_round(block_, 3, 4, 9, 14);
  }
  for (std::size_t i = 0; i < 16; ++i) block_[i] += state_[i];
  // Unsigned wrap to 0 carries into word 13, leaving the stream id untouched.
  if (++state_[12] == 0) ++state_[13];
  index_ = 0;
}

std::uint32_t ChaChaRng::next_u32() {
  // index_ starts at 16, so the first draw fills the block.
  if (index_ >= 16) refill();
  return block_[index_++];
}

std::uint64_t ChaChaRng::next_u64() {
  // Separate statements fix the draw order; operands of one expression could be evaluated either
  // way round.
  const std::uint64_t low = next_u32();
  const std::uint64_t high = next_u32();
  return (high << 32) | low;
}

double ChaChaRng::uniform(double low, double high) {
  const double scale = high - low;
  for (;;) {
    const double unit = static_cast<double>(next_u64() >> 12) / 4503599627370496.0;  // 2^52
    const double value = unit * scale + low;
    // Rounding can lift the value to high itself, so such a draw is repeated; low must be below
    // high or the loop never ends.
    if (value < high) return value;
  }
}

}  // namespace pmx::transcribe_core
