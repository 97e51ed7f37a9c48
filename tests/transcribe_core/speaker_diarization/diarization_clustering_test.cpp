#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <random>

#include "transcribe_core/diarization_synthetic.hpp"
#include "support/log_capture.hpp"
#include "transcribe_core/speaker_diarization/chacha.hpp"
#include "transcribe_core/speaker_diarization/clustering.hpp"
#include "transcribe_core/speaker_diarization/spectral.hpp"

namespace pmx::transcribe_core {
namespace {

using test::synthetic_recording;

WindowEmbedding window_at(std::size_t i, std::vector<float> e) {
  test::normalise(e);
  return {{i * 1000, i * 1000 + 1500}, std::move(e)};
}

std::vector<float> basis(std::size_t dim, std::size_t axis) {
  std::vector<float> v(dim, 0.0F);
  v[axis] = 1.0F;
  return v;
}

std::size_t distinct(const std::vector<std::size_t>& labels) { return unique_labels(labels).size(); }

TEST(DiarizationClusteringTest, RenumbersInOrderOfFirstAppearance) {
  EXPECT_EQ(renumber_labels(std::vector<std::size_t>{7, 7, 3, 9, 3}), (std::vector<std::size_t>{0, 0, 1, 2, 1}));
  EXPECT_TRUE(cluster_embeddings({}, {}).empty());
  const std::vector<WindowEmbedding> one{window_at(0, {1, 2, 3})};
  EXPECT_EQ(cluster_embeddings(one, {}), std::vector<std::size_t>{0});
}

// Every speaker of the synthetic recordings is found, numbered by first
// appearance. (3000 windows take seconds; bench/clustering_bench covers them.)
TEST(DiarizationClusteringTest, LabelsSyntheticSpeakersCorrectly) {
  const std::size_t sizes[] = {10, 39, 40, 65, 500};
  for (std::size_t n : sizes) {
    for (std::size_t k : {1, 2, 3, 5}) {
      if (n < k * 7) continue;  // every speaker needs turns longer than a small cluster
      const auto rec = synthetic_recording(n, k, static_cast<std::uint32_t>(n * 10 + k));
      test::LogCapture logs;
      const auto labels = cluster_embeddings(rec.windows, CampPlusDiarizationConfig{});
      EXPECT_EQ(labels, rec.truth) << "n=" << n << " k=" << k;
      EXPECT_FALSE(logs.contains("spectral_clustering_failed")) << "n=" << n << " k=" << k;
    }
  }
}

TEST(DiarizationClusteringTest, FixedSpeakerCountIsHonoured) {
  const auto rec = synthetic_recording(200, 3, 7);
  CampPlusDiarizationConfig config;
  config.num_speakers = 3;
  EXPECT_EQ(cluster_embeddings(rec.windows, config), rec.truth);
  config.num_speakers = 4;  // four eigenpairs, k = 4; the surplus cluster is merged back
  const auto labels = cluster_embeddings(rec.windows, config);
  EXPECT_LE(distinct(labels), 4u);
}

// 39 windows go to hierarchical clustering, 40 to the spectral stage: an
// embedding that is not a number breaks the spectral stage, which falls back.
TEST(DiarizationClusteringTest, SpectralStageFromFortyWindowsWithFallback) {
  for (std::size_t n : {39, 40}) {
    auto rec = synthetic_recording(n, 2, 3);
    rec.windows[5].embedding[0] = std::numeric_limits<float>::quiet_NaN();
    test::LogCapture logs;
    const auto labels = cluster_embeddings(rec.windows, {});
    EXPECT_EQ(labels.size(), n);
    EXPECT_EQ(logs.contains("[transcribe_core][speaker] spectral_clustering_failed fallback=ahc window_count=40"),
              n == 40);
    EXPECT_FALSE(spectral_cluster_labels(rec.windows, {}).has_value());
  }
}

TEST(DiarizationClusteringTest, HierarchicalCutsByThresholdAndSpeakerCap) {
  // Twenty mutually orthogonal windows: every distance is 1 > 0.6, but the cap
  // of 15 speakers forces 5 merges.
  std::vector<WindowEmbedding> far;
  for (std::size_t i = 0; i < 20; ++i) far.push_back(window_at(i, basis(20, i)));
  EXPECT_EQ(distinct(ah_cluster_labels(far, {})), 15u);

  CampPlusDiarizationConfig three;
  three.num_speakers = 3;  // n - 3 merges regardless of distance
  EXPECT_EQ(distinct(ah_cluster_labels(far, three)), 3u);

  CampPlusDiarizationConfig many;
  many.num_speakers = 30;  // more speakers than windows: no merge, all small, one speaker
  EXPECT_EQ(distinct(ah_cluster_labels(far, many)), 20u);
  EXPECT_EQ(cluster_embeddings(far, many), std::vector<std::size_t>(20, 0));

  const auto merges = average_linkage(far);
  ASSERT_EQ(merges.size(), 19u);
  for (std::size_t s = 1; s < merges.size(); ++s) EXPECT_LE(merges[s - 1].distance, merges[s].distance);
}

TEST(DiarizationClusteringTest, AverageLinkageMatchesPairwiseAverages) {
  // Three tight pairs; the pairs join first, then the two closest pairs at
  // the mean of their four cross distances.
  const std::vector<WindowEmbedding> w{
      window_at(0, {1, 0, 0}),     window_at(1, {1, 0.1F, 0}), window_at(2, {0, 1, 0}),
      window_at(3, {0.1F, 1, 0}),  window_at(4, {0, 0, 1}),    window_at(5, {0, 0.1F, 1}),
  };
  const auto merges = average_linkage(w);
  ASSERT_EQ(merges.size(), 5u);
  double cross = 0;
  for (std::size_t a : {0, 1})
    for (std::size_t b : {2, 3}) cross += 1.0 - dot_prefix(w[a].embedding, w[b].embedding);
  // Clusters {0,1} and {2,3} (or {2,3} and {4,5}) are equally far by symmetry.
  EXPECT_NEAR(merges[3].distance, cross / 4, 1e-6);
  // The last merge joins the cluster of merge 3 with the remaining pair.
  EXPECT_THAT((std::vector<std::size_t>{merges[4].a, merges[4].b}),
              ::testing::UnorderedElementsAre(9, ::testing::AnyOf(6, 7, 8)));
  // Leaves are numbered by window, merges from n on.
  EXPECT_THAT((std::vector<std::size_t>{merges[0].a, merges[0].b}), ::testing::UnorderedElementsAre(0, 1));
}

// Average linkage the plain way: a table of all pairwise distances (double),
// the closest pair of clusters merged one at a time, until no pair is within
// the cut and no more than `cap` clusters remain (or exactly `fixed` remain).
std::vector<std::size_t> plain_average_linkage_labels(const std::vector<WindowEmbedding>& w,
                                                      const CampPlusDiarizationConfig& config) {
  const std::size_t n = w.size();
  std::vector<std::vector<double>> d(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      double dot = 0;
      for (std::size_t k = 0; k < w[i].embedding.size(); ++k) dot += double(w[i].embedding[k]) * w[j].embedding[k];
      d[i][j] = 1.0 - dot;
    }
  std::vector<std::size_t> label(n), size(n, 1);
  std::iota(label.begin(), label.end(), 0);
  std::vector<bool> active(n, true);
  const double cut = 1.0 - double(config.ahc_similarity_threshold);
  for (std::size_t count = n; count > 1; --count) {
    std::size_t a = n, b = n;
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = i + 1; j < n && active[i]; ++j)
        if (active[j] && (a == n || d[i][j] < d[a][b])) a = i, b = j;
    const bool go = config.num_speakers ? count > *config.num_speakers
                                        : d[a][b] <= cut || count > config.max_speakers;
    if (!go) break;
    for (std::size_t x = 0; x < n; ++x)  // the merged cluster's distances: size-weighted means
      d[a][x] = d[x][a] = (double(size[a]) * d[a][x] + double(size[b]) * d[b][x]) / double(size[a] + size[b]);
    size[a] += size[b];
    active[b] = false;
    for (auto& l : label)
      if (l == b) l = a;
  }
  return renumber_labels(label);
}

// The fast average linkage cuts the same clusters as the plain one: drifting
// and realistic speakers, with and without a fixed count, and inputs full of
// exact ties (repeated windows, speakers of identical voice).
TEST(DiarizationClusteringTest, AverageLinkageCutsLikeThePlainAlgorithm) {
  struct Case {
    std::string name;
    std::vector<WindowEmbedding> windows;
    std::optional<std::size_t> fixed;
  };
  std::vector<Case> cases;
  for (std::size_t n : {12, 39, 150, 400})
    for (std::size_t k : {2, 3, 5})
      cases.push_back({"drifting n=" + std::to_string(n) + " k=" + std::to_string(k),
                       synthetic_recording(n, k, static_cast<std::uint32_t>(n + k)).windows, std::nullopt});
  for (std::size_t k : {2, 4, 8, 15})
    for (std::optional<std::size_t> fixed : {std::optional<std::size_t>{}, std::optional<std::size_t>{k}})
      cases.push_back({"realistic k=" + std::to_string(k) + (fixed ? " fixed" : ""),
                       test::realistic_recording(600, k, static_cast<std::uint32_t>(7 + k)).windows, fixed});
  {
    // Every window twice in a row: half the distances are exact zeros.
    auto twice = synthetic_recording(150, 3, 11).windows;
    std::vector<WindowEmbedding> doubled;
    for (const auto& x : twice) doubled.push_back(x), doubled.push_back(x);
    cases.push_back({"repeated windows", doubled, std::nullopt});
    cases.push_back({"repeated windows fixed", doubled, std::size_t{3}});
  }
  {
    // Three voices, each window one of its voice's four exact vectors.
    const auto voices = synthetic_recording(12, 3, 5).windows;
    std::vector<WindowEmbedding> w;
    for (std::size_t i = 0; i < 90; ++i) w.push_back({{i * 1000, i * 1000 + 1500}, voices[(i / 30) * 4 + i % 4].embedding});
    cases.push_back({"identical voices", w, std::nullopt});
  }
  for (const auto& c : cases) {
    CampPlusDiarizationConfig config;
    config.num_speakers = c.fixed;
    EXPECT_EQ(renumber_labels(ah_cluster_labels(c.windows, config)), plain_average_linkage_labels(c.windows, config))
        << c.name;
  }
}

TEST(DiarizationClusteringTest, SmallClustersDissolve) {
  // Ten windows in three clusters of at most four: no large cluster remains.
  std::vector<WindowEmbedding> w;
  for (std::size_t i = 0; i < 10; ++i) w.push_back(window_at(i, basis(3, i < 4 ? 0 : (i < 7 ? 1 : 2))));
  const std::vector<std::size_t> labels{0, 0, 0, 0, 1, 1, 1, 2, 2, 2};
  EXPECT_EQ(dissolve_small_clusters(w, labels, 4), std::vector<std::size_t>(10, 0));
  EXPECT_EQ(dissolve_small_clusters(w, labels, 0), labels);
  EXPECT_EQ(cluster_embeddings(w, {}), std::vector<std::size_t>(10, 0));

  // A small cluster goes to the most similar large one; a zero window to the last.
  std::vector<WindowEmbedding> v;
  for (std::size_t i = 0; i < 5; ++i) v.push_back(window_at(i, {1, 0}));
  for (std::size_t i = 5; i < 10; ++i) v.push_back(window_at(i, {0, 1}));
  v.push_back(window_at(10, {0.2F, 1}));
  v.push_back({{11000, 12500}, {0, 0}});
  const std::vector<std::size_t> raw{4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 6, 2};
  EXPECT_EQ(dissolve_small_clusters(v, raw, 4), (std::vector<std::size_t>{4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8}));
}

TEST(DiarizationClusteringTest, MergesClustersAtTheThreshold) {
  std::vector<WindowEmbedding> w;
  for (std::size_t i = 0; i < 5; ++i) w.push_back({{i * 1000, i * 1000 + 1500}, {1, 0}});
  for (std::size_t i = 5; i < 10; ++i) w.push_back({{i * 1000, i * 1000 + 1500}, {0.8F, 0.6F}});
  const std::vector<std::size_t> labels{0, 0, 0, 0, 0, 1, 1, 1, 1, 1};
  const float cosine = 0.8F / std::sqrt(0.8F * 0.8F + 0.6F * 0.6F);
  EXPECT_EQ(merge_similar_clusters(w, labels, cosine), std::vector<std::size_t>(10, 0));
  EXPECT_EQ(merge_similar_clusters(w, labels, std::nextafter(cosine, 2.0F)), labels);

  CampPlusDiarizationConfig config;
  config.cluster_merge_threshold = 0.7999F;
  config.num_speakers = 2;
  EXPECT_EQ(distinct(cluster_embeddings(w, config)), 1u);
  for (auto threshold : {std::optional<float>(1.5F), std::optional<float>()}) {
    config.cluster_merge_threshold = threshold;
    EXPECT_EQ(distinct(cluster_embeddings(w, config)), 2u);
  }
}

// Long turns A (label 0) and C (label 2) around a two-window turn B whose own
// speaker (label 1) sounds different elsewhere; B sounds like A and C alike.
std::vector<WindowEmbedding> short_turn_fixture(std::uint64_t gap_before, std::uint64_t gap_after) {
  std::vector<WindowEmbedding> w;
  std::uint64_t t = 0;
  auto add = [&](std::vector<float> e) {
    test::normalise(e);
    w.push_back({{t, t + 1500}, std::move(e)});
    t += 1000;
  };
  for (int i = 0; i < 5; ++i) add({1, 0, 0});
  t += gap_before;
  for (int i = 0; i < 2; ++i) add({1, 1, 0});
  t += gap_after;
  for (int i = 0; i < 5; ++i) add({0, 1, 0});
  t += 5000;
  for (int i = 0; i < 5; ++i) add({0, 0, 1});
  return w;
}

TEST(DiarizationClusteringTest, ShortTurnsGoToABetterFittingNeighbour) {
  const std::vector<std::size_t> labels{0, 0, 0, 0, 0, 1, 1, 2, 2, 2, 2, 2, 1, 1, 1, 1, 1};
  auto expected = labels;
  expected[5] = expected[6] = 0;  // both neighbours score the same: the earlier one wins
  EXPECT_EQ(reassign_short_turns(short_turn_fixture(0, 0), labels), expected);
  // Separated by time gaps from both neighbours, the turn keeps its label.
  EXPECT_EQ(reassign_short_turns(short_turn_fixture(2000, 2000), labels), labels);
  // With short neighbours there is no candidate.
  const std::vector<std::size_t> short_neighbours{0, 0, 0, 3, 3, 1, 1, 4, 4, 2, 2, 2, 1, 1, 1, 1, 1};
  const auto kept = reassign_short_turns(short_turn_fixture(0, 0), short_neighbours);
  EXPECT_EQ(kept[5], 1u);
  EXPECT_EQ(kept[6], 1u);
}

TEST(DiarizationClusteringTest, CentroidsPreferCoreWindows) {
  const std::vector<WindowEmbedding> w{window_at(0, {1, 0}), window_at(1, {1, 0}), window_at(2, {0, 1}),
                                       window_at(3, {0, 1})};
  const std::vector<std::size_t> labels{0, 0, 0, 1};
  const auto c = speaker_centroids(w, labels);
  EXPECT_EQ(c.at(0), (std::vector<float>{1, 0}));  // window 2 is not core
  EXPECT_EQ(c.at(1), (std::vector<float>{0, 1}));  // no core window: all of them
  EXPECT_EQ(cluster_center(0, labels, w), (std::vector<float>{2.0F / 3, 1.0F / 3}));
  EXPECT_EQ(cluster_center(5, labels, w), (std::vector<float>{0, 0}));
}

TEST(DiarizationSpectralTest, NeighbourCountsAndSolverChoice) {
  for (auto [n, q] : std::vector<std::pair<std::size_t, std::size_t>>{
           {40, 5}, {500, 5}, {501, 6}, {1000, 11}, {5000, 59}})
    EXPECT_EQ(neighbour_count(n), q) << n;
  EXPECT_TRUE(uses_dense_solver(64, 16));
  EXPECT_FALSE(uses_dense_solver(65, 16));
  EXPECT_TRUE(uses_dense_solver(80, 40));

  const auto rec = synthetic_recording(40, 2, 11);
  const auto graph = build_similarity_graph(rec.windows);
  for (std::size_t e = 1; e < graph.edges.size(); ++e) {
    const auto& a = graph.edges[e - 1];
    const auto& b = graph.edges[e];
    EXPECT_TRUE(a.i < b.i || (a.i == b.i && a.j < b.j));
  }
  std::vector<std::size_t> incident(40, 0);
  for (const auto& e : graph.edges) ++incident[e.i], ++incident[e.j];
  for (std::size_t c : incident) EXPECT_GE(c, 5u);
}

TEST(DiarizationSpectralTest, NeighbourTiesKeepTheLargerIndices) {
  // Seven identical windows: each keeps the five others with the largest indices.
  std::vector<WindowEmbedding> w;
  for (std::size_t i = 0; i < 7; ++i) w.push_back(window_at(i, {1, 0}));
  const auto graph = build_similarity_graph(w);
  // Item 6 keeps 1..5, item 0 keeps 2..6: pair (0, 1) is kept by neither.
  for (const auto& e : graph.edges) EXPECT_FALSE(e.i == 0 && e.j == 1);
  for (const auto& e : graph.edges) {
    if (e.i == 5 && e.j == 6) {
      EXPECT_FLOAT_EQ(e.weight, 1.0F);  // kept by both
    }
  }
}

TEST(DiarizationSpectralTest, EigengapChoosesTheFirstLargestGap) {
  EXPECT_EQ(eigengap_speaker_count(std::vector<float>{0, 0.01F, 0.8F, 0.9F}, 3), 2u);
  EXPECT_EQ(eigengap_speaker_count(std::vector<float>{0, 0.5F, 1.0F}, 2), 1u);
  EXPECT_EQ(eigengap_speaker_count(std::vector<float>{0, 0.9F}, 15), 1u);  // kmax = 1
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(eigengap_speaker_count(std::vector<float>{0, 0.1F, nan, 0.2F, 0.9F}, 15), 4u);
}

TEST(DiarizationSpectralTest, TwoComponentsGiveTwoZeroEigenvalues) {
  SimilarityGraph g;
  g.n = 6;
  for (std::size_t base : {0, 3})
    for (std::size_t i = base; i < base + 3; ++i)
      for (std::size_t j = i + 1; j < base + 3; ++j) g.edges.push_back({i, j, 0.9F});
  g.degrees.assign(6, 1.8);
  const auto pairs = smallest_laplacian_eigenpairs(g, 3).value();
  ASSERT_EQ(pairs.values.size(), 3u);
  EXPECT_NEAR(pairs.values[0], 0, 1e-6);
  EXPECT_NEAR(pairs.values[1], 0, 1e-6);
  EXPECT_NEAR(pairs.values[2], 2.7, 1e-5);
  EXPECT_EQ(pairs.rows.size(), 6u);
  EXPECT_FALSE(smallest_laplacian_eigenpairs(g, 0).has_value());
  EXPECT_FALSE(smallest_laplacian_eigenpairs(SimilarityGraph{}, 3).has_value());
  g.degrees[2] = -1;
  EXPECT_FALSE(smallest_laplacian_eigenpairs(g, 3).has_value());
}

TEST(DiarizationSpectralTest, DenseAndIterativeSolversAgree) {
  const auto rec = synthetic_recording(200, 3, 5);
  const auto graph = build_similarity_graph(rec.windows);
  test::LogCapture logs;
  log::set_min_level(log::Level::Debug);
  const auto dense = smallest_laplacian_eigenpairs(graph, 16, EigenSolverPath::Dense).value();
  const auto iterative = smallest_laplacian_eigenpairs(graph, 16, EigenSolverPath::Iterative).value();
  log::set_min_level(log::Level::Info);
  ASSERT_EQ(dense.values.size(), 16u);
  ASSERT_EQ(iterative.values.size(), 16u);
  for (std::size_t j = 0; j < 16; ++j) EXPECT_NEAR(dense.values[j], iterative.values[j], 1e-6) << j;
  for (std::size_t j = 1; j < 16; ++j) EXPECT_LE(iterative.values[j - 1], iterative.values[j]);
  EXPECT_TRUE(logs.contains("[transcribe_core][speaker] spectral_factorization_done items=200 subspace=40"));
  EXPECT_TRUE(logs.contains("[transcribe_core][speaker] spectral_iteration iteration=1 max_residual="));

  // Eigenvectors agree up to sign where the eigenvalue stands apart.
  double overlap = 0;
  for (std::size_t i = 0; i < 200; ++i) overlap += double(dense.rows[i][3]) * iterative.rows[i][3];
  EXPECT_NEAR(std::fabs(overlap), 1.0, 1e-4);
}

// Pairs scored tile by tile give exactly the graph of scoring every pair in
// order: integer-valued embeddings make every dot product exact and full of
// ties, across more items than one tile holds.
TEST(DiarizationSpectralTest, GraphMatchesThePairwiseDefinition) {
  const std::size_t n = 1300;
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> value(-1, 1);
  std::vector<WindowEmbedding> w;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> e(6);
    for (float& x : e) x = static_cast<float>(value(rng));
    w.push_back({{i * 1000, i * 1000 + 1500}, std::move(e)});
  }
  const std::size_t q = neighbour_count(n);
  std::map<std::pair<std::size_t, std::size_t>, float> expected;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<std::pair<float, std::size_t>> all;
    for (std::size_t j = 0; j < n; ++j)
      if (j != i) all.emplace_back(dot_prefix(w[i].embedding, w[j].embedding), j);
    std::sort(all.begin(), all.end(), std::greater<>());  // ties: the larger index first
    for (std::size_t k = 0; k < q; ++k) expected[{std::min(i, all[k].second), std::max(i, all[k].second)}] += all[k].first / 2;
  }
  const auto graph = build_similarity_graph(w);
  ASSERT_EQ(graph.edges.size(), expected.size());
  std::size_t k = 0;
  for (const auto& [pair, weight] : expected) {
    const auto& e = graph.edges[k++];
    ASSERT_EQ(std::pair(e.i, e.j), pair);
    ASSERT_EQ(e.weight, weight) << e.i << "-" << e.j;
  }
}

double relative_gap(float a, float b) { return std::fabs(double(a) - b) / std::max(std::fabs(double(b)), 1.0); }

// Embeddings like a speaker model's (one speaker holding 60 %, short
// interjections): speakers share almost no edge, so zero is an eigenvalue
// about once per speaker. Every operator finds all of them and the same
// spectrum as the dense decomposition.
TEST(DiarizationSpectralTest, IterativeOperatorsMatchTheDenseSpectrum) {
  for (std::size_t k : {4, 8}) {
    const auto rec = test::realistic_recording(600, k, 31);
    const auto graph = build_similarity_graph(rec.windows);
    const auto dense = smallest_laplacian_eigenpairs(graph, 16, EigenSolverPath::Dense).value();
    for (auto path : {EigenSolverPath::Auto, EigenSolverPath::ShiftInvert, EigenSolverPath::Lanczos,
                      EigenSolverPath::Preconditioned}) {
      const auto found = smallest_laplacian_eigenpairs(graph, 16, path).value();
      ASSERT_EQ(found.values.size(), 16u);
      for (std::size_t j = 0; j < 16; ++j)
        EXPECT_LT(relative_gap(found.values[j], dense.values[j]), 1e-5) << "k=" << k << " j=" << j;
      // The first k vectors span the same space: their overlap has unit singular values.
      Eigen::MatrixXd a(600, k), b(600, k);
      for (std::size_t i = 0; i < 600; ++i)
        for (std::size_t j = 0; j < k; ++j) {
          a(long(i), long(j)) = dense.rows[i][j];
          b(long(i), long(j)) = found.rows[i][j];
        }
      const Eigen::VectorXd singular = Eigen::JacobiSVD<Eigen::MatrixXd>(a.transpose() * b).singularValues();
      EXPECT_NEAR(singular.minCoeff(), 1.0, 1e-5) << "k=" << k;
    }
  }
}

// Groups of windows in orthogonal slots of the embedding share no weight, so
// the graph falls apart into one component per group; `copies` repeats the
// first group's windows in every slot, which repeats every eigenvalue.
std::vector<WindowEmbedding> separate_groups(std::size_t groups, std::size_t per_group, bool copies) {
  constexpr std::size_t kSlot = 16;
  std::vector<WindowEmbedding> out;
  for (std::size_t g = 0; g < groups; ++g) {
    const auto voices = synthetic_recording(per_group, 2, static_cast<std::uint32_t>(copies ? 3 : 3 + g), kSlot);
    for (const auto& w : voices.windows) {
      std::vector<float> e(groups * kSlot, 0.0F);
      std::copy(w.embedding.begin(), w.embedding.end(), e.begin() + static_cast<std::ptrdiff_t>(g * kSlot));
      out.push_back(window_at(out.size(), std::move(e)));
    }
  }
  return out;
}

// The preconditioned block iteration on shapes of its own: one speaker, a
// graph in pieces (its null space known up front), every eigenvalue twice,
// and a graph too small for its block. Each result is the dense spectrum,
// with vectors that are eigenvectors of L and orthonormal.
TEST(DiarizationSpectralTest, PreconditionedSolverMatchesTheDenseSpectrum) {
  struct Case {
    std::string name;
    std::vector<WindowEmbedding> windows;
  };
  const std::vector<Case> cases{
      {"one speaker", test::realistic_recording(600, 1, 41).windows},
      {"three components", separate_groups(3, 200, false)},
      {"two identical components", separate_groups(2, 300, true)},
      {"smaller than the block", synthetic_recording(70, 3, 8).windows},
  };
  for (const auto& c : cases) {
    const auto graph = build_similarity_graph(c.windows);
    const auto dense = smallest_laplacian_eigenpairs(graph, 16, EigenSolverPath::Dense).value();
    const auto found = smallest_laplacian_eigenpairs(graph, 16, EigenSolverPath::Preconditioned);
    ASSERT_TRUE(found.has_value()) << c.name;
    ASSERT_EQ(found->values.size(), 16u) << c.name;
    for (std::size_t j = 0; j < 16; ++j)
      EXPECT_LT(relative_gap(found->values[j], dense.values[j]), 1e-5) << c.name << " j=" << j;

    const auto n = static_cast<Eigen::Index>(graph.n);
    Eigen::MatrixXd laplacian = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::Index i = 0; i < n; ++i) laplacian(i, i) = graph.degrees[static_cast<std::size_t>(i)];
    for (const auto& e : graph.edges) {
      laplacian(long(e.i), long(e.j)) -= e.weight;
      laplacian(long(e.j), long(e.i)) -= e.weight;
    }
    Eigen::MatrixXd vectors(n, 16);
    for (Eigen::Index i = 0; i < n; ++i)
      for (Eigen::Index j = 0; j < 16; ++j) vectors(i, j) = found->rows[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
    const double scale = 2 * *std::max_element(graph.degrees.begin(), graph.degrees.end());
    for (Eigen::Index j = 0; j < 16; ++j) {
      const double residual = (laplacian * vectors.col(j) - double(found->values[std::size_t(j)]) * vectors.col(j)).norm();
      EXPECT_LT(residual / scale, 1e-5) << c.name << " j=" << j;
    }
    const Eigen::MatrixXd gram = vectors.transpose() * vectors;
    EXPECT_LT((gram - Eigen::MatrixXd::Identity(16, 16)).cwiseAbs().maxCoeff(), 1e-5) << c.name;
  }
}

// Every speaker count is found by the eigengap, without the fallback, and
// every window of the spectral stage lands with its speaker.
TEST(DiarizationClusteringTest, RealisticSpeakersAreAllFound) {
  for (std::size_t k : {2, 15}) {
    const auto rec = test::realistic_recording(3600, k, static_cast<std::uint32_t>(100 + k));
    test::LogCapture logs;
    const auto raw = spectral_cluster_labels(rec.windows, {});
    ASSERT_TRUE(raw.has_value()) << "k=" << k;
    EXPECT_EQ(renumber_labels(*raw), rec.truth) << "k=" << k;
    EXPECT_EQ(distinct(cluster_embeddings(rec.windows, {})), k);
    EXPECT_FALSE(logs.contains("spectral_clustering_failed")) << "k=" << k;
  }
}

TEST(DiarizationSpectralTest, RepeatedRunsAreBitIdentical) {
  const auto rec = synthetic_recording(500, 5, 9);
  const auto graph = build_similarity_graph(rec.windows);
  const auto a = smallest_laplacian_eigenpairs(graph, 16).value();
  const auto b = smallest_laplacian_eigenpairs(graph, 16).value();
  EXPECT_EQ(a.values, b.values);
  EXPECT_EQ(a.rows, b.rows);
  EXPECT_EQ(cluster_embeddings(rec.windows, {}), cluster_embeddings(rec.windows, {}));
}

TEST(DiarizationSpectralTest, KMeansSeedsFarthestAndBreaksTiesLow) {
  const std::vector<std::vector<float>> rows{{0, 0}, {0, 0.1F}, {10, 0}, {10, 0.1F}, {5, 0}};
  // Row 4 lies exactly between both centres: the lower centre index wins.
  EXPECT_EQ(kmeans_labels(rows, 2), (std::vector<std::size_t>{0, 0, 1, 1, 0}));
  EXPECT_EQ(kmeans_labels(rows, 1), std::vector<std::size_t>(5, 0));
}

TEST(DiarizationSpectralTest, OrthonormalityCheck) {
  Eigen::MatrixXd q = Eigen::MatrixXd::Identity(5, 3);
  EXPECT_TRUE(is_orthonormal(q));
  q(0, 2) = 1e-9;
  EXPECT_FALSE(is_orthonormal(q));
}

TEST(ChaChaRngTest, KeystreamAndSeedExpansion) {
  // ChaCha20 with the zero key, counter and nonce: the well-known first block.
  ChaChaRng twenty(std::array<std::uint32_t, 8>{}, 10);
  EXPECT_EQ(twenty.next_u32(), 0xade0b876u);
  EXPECT_EQ(twenty.next_u32(), 0x903df1a0u);
  EXPECT_EQ(twenty.next_u32(), 0xe56a5d40u);
  EXPECT_EQ(twenty.next_u32(), 0x28bd8653u);

  auto a = ChaChaRng::seed_from_u64(0);
  auto b = ChaChaRng::seed_from_u64(0);
  auto c = ChaChaRng::seed_from_u64(1);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const double x = a.uniform(-1.0, 1.0);
    EXPECT_EQ(x, b.uniform(-1.0, 1.0));
    EXPECT_GE(x, -1.0);
    EXPECT_LT(x, 1.0);
    differs |= x != c.uniform(-1.0, 1.0);
  }
  EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace pmx::transcribe_core
