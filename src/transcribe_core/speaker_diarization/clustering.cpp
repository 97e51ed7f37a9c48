#include "transcribe_core/speaker_diarization/clustering.hpp"

#include <Eigen/Core>
#include <algorithm>
#include <cmath>
#include <cstdint>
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
// Nearest clusters each cluster keeps as candidates in average linkage.
constexpr std::size_t kCandidates = 16;
// A candidate must be this much nearer than the bound on all others.
constexpr float kBoundMargin = 1e-5F;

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
  // active clusters stay packed in the first `count` columns, in the order of
  // their ids, so that one matrix product scores clusters against all others.
  // Every cluster remembers its nearest other cluster. Average linkage is
  // reducible (a merged cluster is never nearer to a third one than the
  // nearer of its two parts), so after a merge only the clusters whose
  // nearest was one of the two parts look again.
  // Looking again against every cluster would cost as much as the first
  // comparison of all pairs, round after round. So every cluster also keeps a
  // few candidates (`near`) and a bound: every active cluster outside its
  // candidates is at least `bound` away. A merge of two outside clusters stays
  // outside the bound (its distance is the size-weighted mean of theirs), a
  // merged cluster's candidates are those of its parts with the weighted mean
  // of their bounds, and whoever looks again rescores only its candidates. Only
  // when none of them is clearly within the bound does it score all clusters.
  const float inf = std::numeric_limits<float>::infinity();
  Eigen::MatrixXf sums = embedding_columns<float>(windows);
  Eigen::ArrayXf sizes = Eigen::ArrayXf::Ones(static_cast<Eigen::Index>(n));  // by position
  std::vector<std::size_t> id_at(n);         // cluster (its first leaf) at each position
  std::iota(id_at.begin(), id_at.end(), 0);
  std::vector<std::size_t> position(n);      // position of each cluster id
  std::iota(position.begin(), position.end(), 0);
  std::vector<std::size_t> nearest(n);       // by position: id of the nearest other cluster
  std::vector<float> nearest_distance(n);    // by position
  std::vector<std::size_t> absorbed_by(n, n);  // by id: the cluster a merged-away one went into
  std::size_t count = n;

  struct Candidate {
    std::uint32_t id;
    float distance;
  };
  const auto before = [](const Candidate& x, const Candidate& y) {
    return x.distance < y.distance || (x.distance == y.distance && x.id < y.id);
  };
  std::vector<std::vector<Candidate>> near(n);  // by id
  std::vector<float> bound(n, inf);             // by id

  auto distance_of = [&](float dot, std::size_t pa, std::size_t pc) {
    const float d = 1.0F - dot / (sizes[static_cast<Eigen::Index>(pa)] * sizes[static_cast<Eigen::Index>(pc)]);
    return std::isnan(d) ? inf : d;
  };
  // Keeps the kCandidates nearest; those dropped lower the bound.
  auto trim = [&](std::size_t id) {
    auto& list = near[id];
    if (list.size() <= kCandidates) return;
    std::nth_element(list.begin(), list.begin() + kCandidates, list.end(), before);
    bound[id] = std::min(bound[id], list[kCandidates].distance);
    list.resize(kCandidates);
  };
  // The nearest cluster of the one at `pa` from its candidates, rescored;
  // false when the candidates cannot tell (the cluster must score all).
  auto recall = [&](std::size_t pa) {
    const std::size_t id = id_at[pa];
    auto& list = near[id];
    for (auto& c : list) {
      std::size_t to = c.id;
      while (absorbed_by[to] != n) to = absorbed_by[to];
      c.id = static_cast<std::uint32_t>(to);
    }
    std::sort(list.begin(), list.end(), [](const Candidate& x, const Candidate& y) { return x.id < y.id; });
    list.erase(std::unique(list.begin(), list.end(), [](const Candidate& x, const Candidate& y) { return x.id == y.id; }),
               list.end());
    std::erase_if(list, [&](const Candidate& c) { return c.id == id; });
    const auto col = static_cast<Eigen::Index>(pa);
    for (auto& c : list) {
      const std::size_t pc = position[c.id];
      c.distance = distance_of(sums.col(col).dot(sums.col(static_cast<Eigen::Index>(pc))), pa, pc);
    }
    trim(id);
    const auto best = std::min_element(list.begin(), list.end(), before);
    // Rounding may put an outside cluster a hair below its exact distance.
    if (best == list.end() || !(best->distance < bound[id] - kBoundMargin)) return false;
    nearest[pa] = best->id;
    nearest_distance[pa] = best->distance;
    return true;
  };
  // Scores each cluster at `looking` against every active cluster by one
  // matrix product (column k of `dots`), and refills its candidates.
  // Work space, allocated once: fresh blocks of this size would be page
  // faults on every product.
  const auto probe_columns = static_cast<Eigen::Index>(std::min(kProbeColumns, n));
  Eigen::MatrixXf probes(sums.rows(), probe_columns);
  Eigen::MatrixXf dots(static_cast<Eigen::Index>(n), probe_columns);
  Eigen::ArrayXf all_distances(static_cast<Eigen::Index>(n));
  std::vector<float> scratch;
  scratch.reserve(n);
  auto look = [&](const std::vector<std::size_t>& looking) {
    const auto active = static_cast<Eigen::Index>(count);
    const auto k = static_cast<Eigen::Index>(looking.size());
    for (Eigen::Index c = 0; c < k; ++c) probes.col(c) = sums.col(static_cast<Eigen::Index>(looking[static_cast<std::size_t>(c)]));
    dots.topLeftCorner(active, k).noalias() = sums.leftCols(active).transpose() * probes.leftCols(k);
    for (Eigen::Index c = 0; c < k; ++c) {
      const std::size_t pa = looking[static_cast<std::size_t>(c)];
      const auto own = static_cast<Eigen::Index>(pa);
      auto distances = all_distances.head(active);
      distances = 1.0F - dots.col(c).head(active).array() / (sizes.head(active) * sizes[own]);
      distances = distances.isNaN().select(inf, distances);
      distances[own] = inf;
      // The first of the nearest, by position; with nothing finite, the first other.
      const float least = distances.minCoeff();
      std::size_t best = pa == 0 ? 1 : 0;
      if (least < inf)
        while (!(distances[static_cast<Eigen::Index>(best)] == least)) ++best;
      nearest[pa] = id_at[best];
      nearest_distance[pa] = distances[static_cast<Eigen::Index>(best)];
      // Candidates: all clusters nearer than the (kCandidates+1)-th distance.
      const std::size_t id = id_at[pa];
      near[id].clear();
      scratch.assign(distances.data(), distances.data() + active);
      scratch[pa] = scratch.back();
      scratch.pop_back();
      float cut = inf;
      if (scratch.size() > kCandidates) {
        std::nth_element(scratch.begin(), scratch.begin() + kCandidates, scratch.end());
        cut = scratch[kCandidates];
      }
      bound[id] = cut;
      for (Eigen::Index pc = 0; pc < active; ++pc)
        if (distances[pc] < cut && pc != own)
          near[id].push_back({static_cast<std::uint32_t>(id_at[static_cast<std::size_t>(pc)]), distances[pc]});
    }
  };
  auto look_in_chunks = [&](const std::vector<std::size_t>& all) {
    for (std::size_t from = 0; from < all.size(); from += kProbeColumns) {
      const std::vector<std::size_t> chunk(all.begin() + static_cast<std::ptrdiff_t>(from),
                                           all.begin() + static_cast<std::ptrdiff_t>(std::min(all.size(), from + kProbeColumns)));
      look(chunk);
    }
  };

  // First candidates, tile by tile with matrix products over each pair once:
  // a pair enters a window's candidates only when nearer than its present
  // cut, and a full list is cut back to the nearest in bulk.
  std::vector<std::size_t> unsure;
  {
    constexpr Eigen::Index kTile = 512;
    const auto ni = static_cast<Eigen::Index>(n);
    for (auto& list : near) list.reserve(2 * kCandidates);
    auto offer = [&](std::size_t i, std::size_t j, float d) {
      if (!(d < bound[i])) return;
      near[i].push_back({static_cast<std::uint32_t>(j), d});
      if (near[i].size() >= 2 * kCandidates) trim(i);
    };
    Eigen::MatrixXf tile(ni, std::min(kTile, ni));
    Eigen::ArrayXf distances(ni);
    Eigen::Map<Eigen::ArrayXf> bounds(bound.data(), ni);
    constexpr Eigen::Index kOfferBlock = 64;
    for (Eigen::Index i0 = 0; i0 < ni; i0 += kTile) {
      const Eigen::Index rows = std::min(kTile, ni - i0);
      tile.topLeftCorner(ni - i0, rows).noalias() = sums.rightCols(ni - i0).transpose() * sums.middleCols(i0, rows);
      for (Eigen::Index a = 0; a < rows; ++a) {
        const auto i = static_cast<std::size_t>(i0 + a);
        // Every size is 1 here, so the distance is 1 - dot. Most pairs are
        // rejected on both sides: blocks are tested together first.
        const Eigen::Index len = ni - (i0 + a + 1);
        distances.head(len) = 1.0F - tile.col(a).segment(a + 1, len).array();
        for (Eigen::Index b0 = 0; b0 < len; b0 += kOfferBlock) {
          const Eigen::Index m = std::min(kOfferBlock, len - b0);
          const auto block = distances.segment(b0, m);
          const bool mine = (block < bound[i]).any();
          const bool theirs = (block < bounds.segment(static_cast<Eigen::Index>(i) + 1 + b0, m)).any();
          if (!mine && !theirs) continue;
          for (Eigen::Index t = 0; t < m; ++t) {
            const auto j = i + 1 + static_cast<std::size_t>(b0 + t);
            const float d = block[t];
            offer(i, j, d);
            offer(j, i, d);
          }
        }
      }
    }
    for (std::size_t p = 0; p < n; ++p)
      if (!recall(p)) unsure.push_back(p);
    look_in_chunks(unsure);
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
  // merged look again together.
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
      const std::size_t ia = id_at[pa], ib = id_at[pb];
      found.push_back({ia, ib, nearest_distance[pa]});
      // The merged cluster's candidates are its parts'; outside both, a
      // cluster is at least the weighted mean of the two bounds away.
      const float sa = sizes[static_cast<Eigen::Index>(pa)], sb = sizes[static_cast<Eigen::Index>(pb)];
      bound[ia] = (sa * bound[ia] + sb * bound[ib]) / (sa + sb);
      if (std::isnan(bound[ia])) bound[ia] = inf;
      near[ia].insert(near[ia].end(), near[ib].begin(), near[ib].end());
      std::vector<Candidate>().swap(near[ib]);
      absorbed_by[ib] = ia;
      sums.col(static_cast<Eigen::Index>(pa)) += sums.col(static_cast<Eigen::Index>(pb));
      sizes[static_cast<Eigen::Index>(pa)] += sb;
      changed[ia] = changed[ib] = true;
      removed[pb] = true;
    }
    // Keep the active clusters packed, in order.
    std::size_t kept = 0;
    for (std::size_t p = 0; p < count; ++p) {
      if (removed[p]) continue;
      if (kept != p) {
        sums.col(static_cast<Eigen::Index>(kept)) = sums.col(static_cast<Eigen::Index>(p));
        sizes[static_cast<Eigen::Index>(kept)] = sizes[static_cast<Eigen::Index>(p)];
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
      if ((changed[id_at[p]] || changed[nearest[p]]) && !recall(p)) looking.push_back(p);
    look_in_chunks(looking);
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
