#pragma once
// Synthetic speaker embeddings: noisy unit vectors around k random centres,
// laid out as turns of consecutive 1.5 s windows every second.
#include <algorithm>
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

namespace pmx::test {

// Embeddings that behave like a real speaker model's on a long recording: one
// dominant speaker (60 % of the windows), the others sharing the rest
// unevenly; two windows of one speaker have cosine about 0.6-0.8, of two
// speakers about 0.0-0.3; overlapping windows of one turn sound a little more
// alike than distant ones; now and then a one- or two-window interjection by
// someone else breaks a turn.
inline SyntheticRecording realistic_recording(std::size_t n, std::size_t k, std::uint32_t seed,
                                              std::size_t dim = 192) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0F, 1.0F);
  std::uniform_real_distribution<float> uniform(0.0F, 1.0F);
  auto random_unit = [&] {
    std::vector<float> v(dim);
    for (float& x : v) x = normal(rng);
    normalise(v);
    return v;
  };
  // Voices share a common direction, so that different speakers are not
  // orthogonal: cross cosines gather around 0.15.
  const std::vector<float> common = random_unit();
  std::vector<std::vector<float>> centres(k);
  for (auto& c : centres) {
    c = random_unit();
    for (std::size_t j = 0; j < dim; ++j) c[j] = std::sqrt(0.15F) * common[j] + std::sqrt(0.85F) * c[j];
    normalise(c);
  }
  // Speaking time: speaker 0 holds 60 %, the others split 40 % unevenly.
  std::vector<float> share(k, 1.0F);
  if (k > 1) {
    float rest = 0;
    for (std::size_t s = 1; s < k; ++s) rest += share[s] = 1.0F + 0.5F * uniform(rng);
    for (std::size_t s = 1; s < k; ++s) share[s] = 0.4F * share[s] / rest;
    share[0] = 0.6F;
  }
  std::discrete_distribution<std::size_t> next_speaker(share.begin(), share.end());
  std::uniform_int_distribution<std::size_t> turn_length(5, 30);

  SyntheticRecording out;
  std::size_t speaker = 0;
  std::size_t turn = 0;
  while (out.truth.size() < n) {
    std::size_t length = turn_length(rng);
    if (n - out.truth.size() < length + 5) length = n - out.truth.size();
    for (std::size_t i = 0; i < length; ++i) out.truth.push_back(speaker);
    // A short interjection now and then, inside the turn.
    if (k > 1 && length > 12 && uniform(rng) < 0.15F) {
      const std::size_t at = out.truth.size() - length + length / 2;
      const std::size_t who = (speaker + 1 + rng() % (k - 1)) % k;
      for (std::size_t i = at; i < at + 1 + rng() % 2; ++i) out.truth[i] = who;
    }
    ++turn;
    speaker = turn < k ? turn : next_speaker(rng);
  }
  // Each window: its speaker's centre, a slowly varying turn-level deviation
  // and fresh noise, weighted so that same-speaker cosines land near 0.7.
  std::vector<float> deviation = random_unit();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = out.truth[i];
    if (i == 0 || out.truth[i - 1] != s) deviation = random_unit();
    const std::vector<float> fresh = random_unit();
    const float voice = std::sqrt(0.62F + 0.12F * uniform(rng));
    const float rest = std::sqrt(1.0F - voice * voice);
    std::vector<float> e(dim);
    for (std::size_t j = 0; j < dim; ++j)
      e[j] = voice * centres[s][j] + rest * (0.45F * deviation[j] + 0.89F * fresh[j]);
    normalise(e);
    out.windows.push_back({{i * 1000, i * 1000 + 1500}, std::move(e)});
  }
  // Number the speakers by first appearance, as the clustering does.
  std::vector<std::size_t> order;
  for (auto& s : out.truth) {
    auto it = std::find(order.begin(), order.end(), s);
    if (it == order.end()) it = order.insert(order.end(), s);
    s = static_cast<std::size_t>(it - order.begin());
  }
  return out;
}

}  // namespace pmx::test
