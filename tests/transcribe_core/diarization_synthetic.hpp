#pragma once
// Synthetic speaker embeddings: noisy unit vectors around k random centres,
// laid out as turns of consecutive 1.5 s windows every second.
#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "transcribe_core/speaker_diarization/config.hpp"

namespace pmx::test {

struct SyntheticRecording {
  std::vector<transcribe_core::WindowEmbedding> windows;
  std::vector<std::size_t> truth;  // speaker per window, numbered by first appearance
};

inline void normalise(std::vector<float>& v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum);
  for (float& x : v) x /= norm;
}

// Turns of 5..12 windows; the first k turns introduce speakers 0..k-1 in order.
inline SyntheticRecording synthetic_recording(std::size_t n, std::size_t k, std::uint32_t seed,
                                              std::size_t dim = 64, float noise = 0.5F) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::vector<std::vector<float>> centres(k, std::vector<float>(dim));
  for (auto& c : centres) {
    for (float& x : c) x = normal(rng);
    normalise(c);
  }
  SyntheticRecording out;
  std::uniform_int_distribution<std::size_t> turn_length(5, 12);
  std::uniform_int_distribution<std::size_t> other(1, k > 1 ? k - 1 : 1);
  std::size_t speaker = 0;
  std::size_t turn = 0;
  while (out.truth.size() < n) {
    std::size_t length = turn_length(rng);
    // Keep the last turn long enough to stay a turn of its own.
    if (n - out.truth.size() < length + 5) length = n - out.truth.size();
    for (std::size_t i = 0; i < length; ++i) out.truth.push_back(speaker);
    ++turn;
    speaker = turn < k ? turn : (k > 1 ? (speaker + other(rng)) % k : 0);
  }
  // Overlapping windows of one voice sound alike: each speaker's deviation
  // from its centre drifts slowly (AR(1)), plus a little white noise.
  const float scale = noise / std::sqrt(static_cast<float>(dim));
  const float keep = 0.9F;
  const float fresh = std::sqrt(1.0F - keep * keep);
  std::vector<std::vector<float>> drift(k, std::vector<float>(dim));
  for (auto& d : drift)
    for (float& x : d) x = normal(rng);
  for (std::size_t i = 0; i < n; ++i) {
    auto& d = drift[out.truth[i]];
    std::vector<float> e = centres[out.truth[i]];
    for (std::size_t j = 0; j < dim; ++j) {
      d[j] = keep * d[j] + fresh * normal(rng);
      e[j] += scale * (d[j] + 0.3F * normal(rng));
    }
    normalise(e);
    out.windows.push_back({{i * 1000, i * 1000 + 1500}, std::move(e)});
  }
  return out;
}

}  // namespace pmx::test
