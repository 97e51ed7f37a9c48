#include "transcribe_core/speaker_diarization/clustering.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/log.hpp"
#include "transcribe_core/speaker_diarization/float_order.hpp"
#include "transcribe_core/speaker_diarization/spectral.hpp"

namespace pmx::transcribe_core {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::speaker_diarization::clustering";
constexpr std::size_t kShortTurnWindows = 3;
constexpr float kOwnLabelBonus = 0.1F;
// Clusters scored together by one matrix product while clustering.
constexpr std::size_t kProbeColumns = 256;

float norm_of(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return std::sqrt(sum);
}

float guarded_cosine(std::span<const float> a, std::span<const float> b) {
  const float na = norm_of(a);
  const float nb = norm_of(b);
  if (na <= 1e-12F || nb <= 1e-12F) return -std::numeric_limits<float>::infinity();
  return dot_prefix(a, b) / (na * nb);
}

// Adds the first components of `v` (up to the sum's dimension).
void add_prefix(std::vector<float>& sum, std::span<const float> v) {
  const std::size_t len = std::min(sum.size(), v.size());
  for (std::size_t i = 0; i < len; ++i) sum[i] += v[i];
}

struct Turn {
  std::size_t begin = 0;
  std::size_t end = 0;  // one past the last window
  std::size_t size() const { return end - begin; }
};

std::vector<Turn> split_turns(std::span<const WindowEmbedding> windows, std::span<const std::size_t> labels) {
  std::vector<Turn> turns;
  const std::size_t n = std::min(windows.size(), labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool starts = i == 0 || labels[i] != labels[turns.back().begin] ||
                        windows[i - 1].window.end_ms < windows[i].window.start_ms;
    if (starts) turns.push_back({i, i + 1});
    else turns.back().end = i + 1;
  }
  return turns;
}

}  // namespace

float dot_prefix(std::span<const float> a, std::span<const float> b) {
  const std::size_t len = std::min(a.size(), b.size());
  float sum = 0;
  for (std::size_t i = 0; i < len; ++i) sum += a[i] * b[i];
  return sum;
}

std::vector<std::size_t> unique_labels(std::span<const std::size_t> labels) {
  std::vector<std::size_t> u(labels.begin(), labels.end());
  std::sort(u.begin(), u.end());
  u.erase(std::unique(u.begin(), u.end()), u.end());
  return u;
}

std::vector<float> cluster_center(std::size_t label, std::span<const std::size_t> labels,
                                  std::span<const WindowEmbedding> windows) {
  if (windows.empty()) return {};
  std::vector<float> sum(windows[0].embedding.size(), 0.0F);
  std::size_t count = 0;
  const std::size_t n = std::min(windows.size(), labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (labels[i] != label) continue;
    add_prefix(sum, windows[i].embedding);
    ++count;
  }
  if (count > 0)
    for (float& v : sum) v /= static_cast<float>(count);
  return sum;
}

std::map<std::size_t, std::vector<float>> speaker_centroids(std::span<const WindowEmbedding> windows,
                                                            std::span<const std::size_t> labels) {
  const std::size_t n = std::min(windows.size(), labels.size());
  auto is_core = [&](std::size_t i) {
    const bool prev_ok = i == 0 || labels[i - 1] == labels[i];
    const bool next_ok = i + 1 >= n || labels[i + 1] == labels[i];
    return prev_ok && next_ok;
  };
  std::map<std::size_t, std::vector<float>> centroids;
  for (std::size_t label : unique_labels(labels.first(n))) {
    std::vector<float> sum;
    bool any_core = false;
    for (std::size_t pass = 0; pass < 2 && !any_core; ++pass) {
      for (std::size_t i = 0; i < n; ++i) {
        if (labels[i] != label || (pass == 0 && !is_core(i))) continue;
        if (pass == 0) any_core = true;
        if (sum.empty()) sum.assign(windows[i].embedding.size(), 0.0F);
        add_prefix(sum, windows[i].embedding);
      }
    }
    const float scale = std::max(norm_of(sum), 1e-12F);
    for (float& v : sum) v /= scale;
    centroids.emplace(label, std::move(sum));
  }
  return centroids;
}

std::vector<ClusterMerge> average_linkage(std::span<const WindowEmbedding> windows) {
  const std::size_t n = windows.size();
  if (n < 2) return {};
  // Average linkage on cosine distance between unit vectors is
  // 1 - (sum_A . sum_B) / (|A| |B|): clusters are held as embedding sums and
  // no pairwise distance table is built.
  // Column c holds the embedding sum of the active cluster at position c;
  // active clusters stay packed in the first `count` columns so that one
  // matrix-vector product scores a cluster against all others.
  // Every cluster remembers its nearest other cluster. Average linkage is
  // reducible (a merged cluster is never nearer to a third one than the
  // nearer of its two parts), so after a merge only the clusters whose
  // nearest was one of the two parts look again; the next merge is the
  // least remembered distance.
  Eigen::MatrixXf sums = embedding_columns<float>(windows);
  std::vector<float> sizes(n, 1.0F);         // by position
  std::vector<std::size_t> id_at(n);         // cluster (its first leaf) at each position
  std::iota(id_at.begin(), id_at.end(), 0);
  std::vector<std::size_t> position(n);      // position of each cluster id
  std::iota(position.begin(), position.end(), 0);
  std::vector<std::size_t> nearest(n);       // by position: id of the nearest other cluster
  std::vector<float> nearest_distance(n);    // by position
  std::size_t count = n;

  auto distance_of = [&](float dot, std::size_t pa, std::size_t pc) {
    const float d = 1.0F - dot / (sizes[pa] * sizes[pc]);
    return std::isnan(d) ? std::numeric_limits<float>::infinity() : d;
  };
  // Looks again for the nearest of the clusters at `looking`, all scored
  // against every active cluster by one matrix product (column k of `dots`).
  Eigen::MatrixXf probes, dots;
  auto look = [&](const std::vector<std::size_t>& looking) {
    const auto active = static_cast<Eigen::Index>(count);
    const auto k = static_cast<Eigen::Index>(looking.size());
    probes.resize(sums.rows(), k);
    for (Eigen::Index c = 0; c < k; ++c) probes.col(c) = sums.col(static_cast<Eigen::Index>(looking[static_cast<std::size_t>(c)]));
    dots.noalias() = sums.leftCols(active).transpose() * probes;
    for (Eigen::Index c = 0; c < k; ++c) {
      const std::size_t pa = looking[static_cast<std::size_t>(c)];
      std::size_t best = n;
      float best_distance = std::numeric_limits<float>::infinity();
      for (std::size_t pc = 0; pc < count; ++pc) {
        if (pc == pa) continue;
        const float d = distance_of(dots(static_cast<Eigen::Index>(pc), c), pa, pc);
        if (best == n || d < best_distance) {
          best = pc;
          best_distance = d;
        }
      }
      nearest[pa] = id_at[best];
      nearest_distance[pa] = best_distance;
    }
  };

  // Initial nearest neighbours, tile by tile with matrix products.
  {
    constexpr Eigen::Index kTile = 512;
    const auto ni = static_cast<Eigen::Index>(n);
    std::fill(nearest_distance.begin(), nearest_distance.end(), std::numeric_limits<float>::infinity());
    std::vector<bool> seen(n, false);
    Eigen::MatrixXf tile;
    for (Eigen::Index i0 = 0; i0 < ni; i0 += kTile) {
      const Eigen::Index rows = std::min(kTile, ni - i0);
      tile.noalias() = sums.rightCols(ni - i0).transpose() * sums.middleCols(i0, rows);
      for (Eigen::Index a = 0; a < rows; ++a) {
        const auto i = static_cast<std::size_t>(i0 + a);
        for (auto j = static_cast<std::size_t>(i0 + a + 1); j < n; ++j) {
          const float d = distance_of(tile(static_cast<Eigen::Index>(j) - i0, a), i, j);
          if (!seen[i] || d < nearest_distance[i]) {
            nearest_distance[i] = d;
            nearest[i] = j;
            seen[i] = true;
          }
          if (!seen[j] || d < nearest_distance[j]) {
            nearest_distance[j] = d;
            nearest[j] = i;
            seen[j] = true;
          }
        }
      }
    }
  }

  struct Found {
    std::size_t a, b;
    double distance;
  };
  std::vector<Found> found;
  found.reserve(n - 1);
  // Rounds: every pair of mutual nearest neighbours merges at once (with a
  // reducible linkage such a pair merges at its present distance whatever
  // happens elsewhere), then the merged clusters and those whose nearest was
  // merged look again together, by matrix products.
  std::vector<bool> changed(n, false);  // by id: merged away or grown this round
  std::vector<std::size_t> looking;
  while (count > 1) {
    std::vector<std::pair<std::size_t, std::size_t>> pairs;  // positions
    for (std::size_t p = 0; p < count; ++p) {
      const std::size_t q = position[nearest[p]];
      if (p < q && nearest[q] == id_at[p]) pairs.emplace_back(p, q);
    }
    if (pairs.empty()) {  // ties can hide every mutual pair; the nearest pair of all merges anyway
      std::size_t pa = 0;
      for (std::size_t p = 1; p < count; ++p)
        if (nearest_distance[p] < nearest_distance[pa]) pa = p;
      pairs.emplace_back(pa, position[nearest[pa]]);
    }
    std::vector<bool> removed(count, false);
    for (const auto& [pa, pb] : pairs) {
      found.push_back({id_at[pa], id_at[pb], nearest_distance[pa]});
      sums.col(static_cast<Eigen::Index>(pa)) += sums.col(static_cast<Eigen::Index>(pb));
      sizes[pa] += sizes[pb];
      changed[id_at[pa]] = changed[id_at[pb]] = true;
      removed[pb] = true;
    }
    // Keep the active clusters packed, in order.
    std::size_t kept = 0;
    for (std::size_t p = 0; p < count; ++p) {
      if (removed[p]) continue;
      if (kept != p) {
        sums.col(static_cast<Eigen::Index>(kept)) = sums.col(static_cast<Eigen::Index>(p));
        sizes[kept] = sizes[p];
        id_at[kept] = id_at[p];
        nearest[kept] = nearest[p];
        nearest_distance[kept] = nearest_distance[p];
      }
      position[id_at[kept]] = kept;
      ++kept;
    }
    count = kept;
    if (count == 1) break;
    // A cluster whose nearest neither merged nor grew keeps it: the merged
    // ones are no nearer than their parts were.
    looking.clear();
    for (std::size_t p = 0; p < count; ++p)
      if (changed[id_at[p]] || changed[nearest[p]]) looking.push_back(p);
    for (std::size_t from = 0; from < looking.size(); from += kProbeColumns) {
      const std::vector<std::size_t> chunk(looking.begin() + static_cast<std::ptrdiff_t>(from),
                                           looking.begin() + static_cast<std::ptrdiff_t>(std::min(looking.size(), from + kProbeColumns)));
      look(chunk);
    }
    for (std::size_t f = found.size() - pairs.size(); f < found.size(); ++f) changed[found[f].a] = changed[found[f].b] = false;
  }

  std::stable_sort(found.begin(), found.end(),
                   [](const Found& x, const Found& y) { return x.distance < y.distance; });
  // Number the clusters: leaves 0..n-1, merge s creates n + s.
  std::vector<std::size_t> parent(n);
  std::iota(parent.begin(), parent.end(), 0);
  std::vector<std::size_t> cluster_id(n);
  std::iota(cluster_id.begin(), cluster_id.end(), 0);
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  std::vector<ClusterMerge> merges;
  merges.reserve(found.size());
  for (std::size_t s = 0; s < found.size(); ++s) {
    const std::size_t ra = find(found[s].a);
    const std::size_t rb = find(found[s].b);
    merges.push_back({cluster_id[ra], cluster_id[rb], static_cast<float>(found[s].distance)});
    parent[rb] = ra;
    cluster_id[ra] = n + s;
  }
  return merges;
}

std::vector<std::size_t> ah_cluster_labels(std::span<const WindowEmbedding> windows,
                                           const CampPlusDiarizationConfig& config) {
  const std::size_t n = windows.size();
  if (n <= 1) return std::vector<std::size_t>(n, 0);
  const auto merges = average_linkage(windows);
  std::size_t applied = 0;
  if (config.num_speakers) {
    const std::size_t s = std::max<std::size_t>(*config.num_speakers, 1);
    applied = n > s ? n - s : 0;
  } else {
    const float cut = 1.0F - config.ahc_similarity_threshold;
    std::size_t below = 0;
    while (below < merges.size() && merges[below].distance <= cut) ++below;
    const std::size_t cap = std::max<std::size_t>(config.max_speakers, 1);
    applied = std::max(below, n > cap ? n - cap : 0);
  }
  applied = std::min(applied, merges.size());
  std::vector<std::size_t> node_label(n + applied);
  std::iota(node_label.begin(), node_label.end(), 0);
  for (std::size_t s = applied; s-- > 0;) {
    node_label[merges[s].a] = node_label[n + s];
    node_label[merges[s].b] = node_label[n + s];
  }
  node_label.resize(n);
  return node_label;
}

std::vector<std::size_t> dissolve_small_clusters(std::span<const WindowEmbedding> windows,
                                                 std::vector<std::size_t> labels, std::size_t min_cluster_size) {
  const auto u = unique_labels(labels);
  std::vector<std::size_t> small, large;
  for (std::size_t label : u) {
    const auto count = static_cast<std::size_t>(std::count(labels.begin(), labels.end(), label));
    (count <= min_cluster_size ? small : large).push_back(label);
  }
  if (small.empty()) return labels;
  if (large.empty()) return std::vector<std::size_t>(labels.size(), 0);
  std::vector<std::vector<float>> centres;
  for (std::size_t label : large) centres.push_back(cluster_center(label, labels, windows));
  std::vector<std::size_t> out = labels;
  const std::size_t n = std::min(windows.size(), labels.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::binary_search(small.begin(), small.end(), labels[i])) continue;
    if (large.size() == 1) {
      out[i] = large[0];
      continue;
    }
    std::size_t best = 0;
    float best_score = guarded_cosine(windows[i].embedding, centres[0]);
    for (std::size_t c = 1; c < large.size(); ++c) {
      const float score = guarded_cosine(windows[i].embedding, centres[c]);
      if (total_compare(score, best_score) >= 0) {
        best = c;
        best_score = score;
      }
    }
    out[i] = large[best];
  }
  return out;
}

std::vector<std::size_t> merge_similar_clusters(std::span<const WindowEmbedding> windows,
                                                std::vector<std::size_t> labels, float threshold) {
  for (;;) {
    const auto u = unique_labels(labels);
    if (u.size() < 2) return labels;
    std::vector<std::vector<float>> centres;
    for (std::size_t label : u) centres.push_back(cluster_center(label, labels, windows));
    bool taken = false;
    std::size_t best_a = 0, best_b = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t a = 0; a < u.size(); ++a)
      for (std::size_t b = a + 1; b < u.size(); ++b) {
        const float s = guarded_cosine(centres[a], centres[b]);
        if (s > best) {  // the first maximum wins; NaN never does
          taken = true;
          best = s;
          best_a = a;
          best_b = b;
        }
      }
    if (!taken || !(best >= threshold)) return labels;
    for (auto& label : labels)
      if (label == u[best_b]) label = u[best_a];
  }
}

std::vector<std::size_t> reassign_short_turns(std::span<const WindowEmbedding> windows,
                                              std::span<const std::size_t> labels) {
  const auto centroids = speaker_centroids(windows, labels);
  const auto turns = split_turns(windows, labels);
  std::vector<std::size_t> result(labels.begin(), labels.end());
  auto score = [&](const Turn& turn, std::size_t label) {
    const auto it = centroids.find(label);
    if (it == centroids.end()) return -std::numeric_limits<float>::infinity();
    float sum = 0;
    for (std::size_t i = turn.begin; i < turn.end; ++i) sum += dot_prefix(windows[i].embedding, it->second);
    return sum / static_cast<float>(turn.size());
  };
  for (std::size_t t = 0; t < turns.size(); ++t) {
    const Turn& turn = turns[t];
    if (turn.size() >= kShortTurnWindows) continue;
    std::size_t chosen = labels[turn.begin];
    float best = score(turn, chosen) + kOwnLabelBonus;
    auto consider = [&](const Turn& other) {
      if (other.size() < kShortTurnWindows) return;
      const std::size_t label = labels[other.begin];
      const float s = score(turn, label);
      if (s > best) {
        best = s;
        chosen = label;
      }
    };
    if (t > 0 && windows[turn.begin - 1].window.end_ms >= windows[turn.begin].window.start_ms)
      consider(turns[t - 1]);
    if (t + 1 < turns.size() && windows[turn.end - 1].window.end_ms >= windows[turn.end].window.start_ms)
      consider(turns[t + 1]);
    for (std::size_t i = turn.begin; i < turn.end; ++i) result[i] = chosen;
  }
  return result;
}

std::vector<std::size_t> renumber_labels(std::span<const std::size_t> labels) {
  std::vector<std::size_t> seen;
  std::vector<std::size_t> out;
  out.reserve(labels.size());
  for (std::size_t label : labels) {
    auto it = std::find(seen.begin(), seen.end(), label);
    if (it == seen.end()) {
      seen.push_back(label);
      it = seen.end() - 1;
    }
    out.push_back(static_cast<std::size_t>(it - seen.begin()));
  }
  return out;
}

std::vector<std::size_t> cluster_embeddings(std::span<const WindowEmbedding> windows,
                                            const CampPlusDiarizationConfig& config) {
  const std::size_t n = windows.size();
  if (n == 0) return {};
  std::vector<std::size_t> labels;
  if (n < kSpectralMinWindows) {
    labels = ah_cluster_labels(windows, config);
  } else if (auto spectral = spectral_cluster_labels(windows, config)) {
    labels = std::move(*spectral);
  } else {
    log::warn(kTarget, "[transcribe_core][speaker] spectral_clustering_failed fallback=ahc window_count={}", n);
    labels = ah_cluster_labels(windows, config);
  }
  labels = dissolve_small_clusters(windows, std::move(labels), config.min_cluster_size);
  if (const auto threshold = config.cluster_merge_threshold;
      threshold && *threshold >= 0.0F && *threshold <= 1.0F && !labels.empty())
    labels = merge_similar_clusters(windows, std::move(labels), *threshold);
  if (!config.num_speakers) labels = reassign_short_turns(windows, labels);
  return renumber_labels(labels);
}

}  // namespace pmx::transcribe_core
