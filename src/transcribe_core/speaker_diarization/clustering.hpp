#pragma once
// Speaker clustering: one label per analysis window, numbered in order of
// first appearance. Hierarchical (average linkage) below 40 windows, spectral
// from 40 on, then small clusters dissolved, near-parallel clusters merged and
// very short turns handed to a better-fitting neighbour.
#include <cstddef>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "transcribe_core/speaker_diarization/config.hpp"

namespace pmx::transcribe_core {

inline constexpr std::size_t kSpectralMinWindows = 40;

// One merge of agglomerative clustering: clusters `a` and `b` (leaves 0..n-1,
// merge s creates n + s) joined at `distance`.
struct ClusterMerge {
  std::size_t a = 0;
  std::size_t b = 0;
  float distance = 0.0F;
};

std::vector<std::size_t> cluster_embeddings(std::span<const WindowEmbedding> windows,
                                            const CampPlusDiarizationConfig& config);

// Average-linkage merges over cosine distance, in ascending order of
// distance. Works from per-cluster embedding sums (nearest-neighbour chain),
// so memory stays linear in the number of windows.
std::vector<ClusterMerge> average_linkage(std::span<const WindowEmbedding> windows);

std::vector<std::size_t> ah_cluster_labels(std::span<const WindowEmbedding> windows,
                                           const CampPlusDiarizationConfig& config);

std::vector<std::size_t> unique_labels(std::span<const std::size_t> labels);

std::vector<float> cluster_center(std::size_t label, std::span<const std::size_t> labels,
                                  std::span<const WindowEmbedding> windows);

std::map<std::size_t, std::vector<float>> speaker_centroids(std::span<const WindowEmbedding> windows,
                                                            std::span<const std::size_t> labels);

std::vector<std::size_t> dissolve_small_clusters(std::span<const WindowEmbedding> windows,
                                                 std::vector<std::size_t> labels, std::size_t min_cluster_size);

std::vector<std::size_t> merge_similar_clusters(std::span<const WindowEmbedding> windows,
                                                std::vector<std::size_t> labels, float threshold);

std::vector<std::size_t> reassign_short_turns(std::span<const WindowEmbedding> windows,
                                              std::span<const std::size_t> labels);

// Labels renumbered 0, 1, 2, ... in order of first appearance.
std::vector<std::size_t> renumber_labels(std::span<const std::size_t> labels);

// Dot product over the common prefix, in 32-bit floats.
float dot_prefix(std::span<const float> a, std::span<const float> b);

}  // namespace pmx::transcribe_core
