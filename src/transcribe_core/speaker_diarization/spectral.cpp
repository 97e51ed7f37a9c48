#include "transcribe_core/speaker_diarization/spectral.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>

#include "common/log.hpp"
#include "transcribe_core/speaker_diarization/chacha.hpp"
#include "transcribe_core/speaker_diarization/float_order.hpp"

namespace pmx::transcribe_core {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::speaker_diarization::spectral";
constexpr std::size_t kDenseMaxItems = 64;
constexpr int kMaxIterations = 128;
constexpr double kShift = 0.001;
constexpr double kTolerance = 1e-8;
constexpr std::size_t kGraphBlockRows = 256;

using Clock = std::chrono::steady_clock;

long long elapsed_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

// "4.217e-9": three decimals, exponent without sign padding.
std::string exp3(double value) {
  std::string text = fmt::format("{:.3e}", value);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;
  std::string exponent = text.substr(e + 1);
  bool negative = false;
  if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) {
    negative = exponent[0] == '-';
    exponent.erase(0, 1);
  }
  exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
  return text.substr(0, e + 1) + (negative ? "-" : "") + exponent;
}

bool neighbour_greater(const Neighbor& a, const Neighbor& b) {
  const int c = total_compare(a.similarity, b.similarity);
  return c != 0 ? c > 0 : a.index > b.index;
}

// A bounded selection of the q greatest neighbours; the least kept one at the root.
class NeighbourSelection {
 public:
  explicit NeighbourSelection(std::size_t capacity) : capacity_(capacity) { heap_.reserve(capacity); }
  void offer(Neighbor candidate) {
    if (capacity_ == 0) return;
    if (heap_.size() < capacity_) {
      heap_.push_back(candidate);
      std::push_heap(heap_.begin(), heap_.end(), neighbour_greater);
    } else if (neighbour_greater(candidate, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), neighbour_greater);
      heap_.back() = candidate;
      std::push_heap(heap_.begin(), heap_.end(), neighbour_greater);
    }
  }
  const std::vector<Neighbor>& kept() const { return heap_; }

 private:
  std::size_t capacity_;
  std::vector<Neighbor> heap_;  // min-heap under neighbour_greater
};

using RowBlock = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Factor = Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower>;

// Solves A X = B for all columns of B at once. Eigen's own solve walks the
// factor once per column; with the block held row by row every factor entry
// is read once and applied to a whole row of right-hand sides.
Eigen::MatrixXd solve_block(const Factor& factor, const Eigen::MatrixXd& rhs) {
  const Eigen::SparseMatrix<double>& l = factor.matrixL().nestedExpression();
  RowBlock x = factor.permutationP() * rhs;
  const Eigen::Index n = l.outerSize();
  for (Eigen::Index j = 0; j < n; ++j) {  // L y = b, column-oriented
    Eigen::SparseMatrix<double>::InnerIterator it(l, j);
    x.row(j) /= it.value();  // the diagonal comes first in each column
    for (++it; it; ++it) x.row(it.row()).noalias() -= it.value() * x.row(j);
  }
  for (Eigen::Index j = n; j-- > 0;) {  // L^T x = y: column j of L is row j of L^T
    Eigen::SparseMatrix<double>::InnerIterator it(l, j);
    const double diagonal = it.value();
    for (++it; it; ++it) x.row(j).noalias() -= it.value() * x.row(it.row());
    x.row(j) /= diagonal;
  }
  return factor.permutationPinv() * Eigen::MatrixXd(x);
}

Eigen::MatrixXd thin_q(const Eigen::MatrixXd& block) {
  Eigen::HouseholderQR<Eigen::MatrixXd> qr(block);
  return qr.householderQ() * Eigen::MatrixXd::Identity(block.rows(), block.cols());
}

LaplacianEigenpairs make_result(const Eigen::VectorXd& values, const Eigen::MatrixXd& vectors, std::size_t r,
                                double scale) {
  LaplacianEigenpairs out;
  out.values.reserve(r);
  for (std::size_t j = 0; j < r; ++j) {
    double v = values(static_cast<Eigen::Index>(j)) * scale;
    if (std::isnan(v) || v < 0) v = 0;
    out.values.push_back(static_cast<float>(v));
  }
  out.rows.assign(static_cast<std::size_t>(vectors.rows()), std::vector<float>(r));
  for (Eigen::Index i = 0; i < vectors.rows(); ++i)
    for (std::size_t j = 0; j < r; ++j)
      out.rows[static_cast<std::size_t>(i)][j] = static_cast<float>(vectors(i, static_cast<Eigen::Index>(j)));
  return out;
}

std::optional<LaplacianEigenpairs> dense_eigenpairs(const SimilarityGraph& graph, std::size_t r, double scale) {
  const auto n = static_cast<Eigen::Index>(graph.n);
  Eigen::MatrixXd laplacian = Eigen::MatrixXd::Zero(n, n);
  for (Eigen::Index i = 0; i < n; ++i) laplacian(i, i) = graph.degrees[static_cast<std::size_t>(i)] / scale;
  for (const auto& e : graph.edges) {
    const double w = -static_cast<double>(e.weight) / scale;
    laplacian(static_cast<Eigen::Index>(e.i), static_cast<Eigen::Index>(e.j)) = w;
    laplacian(static_cast<Eigen::Index>(e.j), static_cast<Eigen::Index>(e.i)) = w;
  }
  Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(laplacian);
  if (solver.info() != Eigen::Success) return std::nullopt;
  return make_result(solver.eigenvalues(), solver.eigenvectors(), r, scale);
}

std::optional<LaplacianEigenpairs> iterative_eigenpairs(const SimilarityGraph& graph, std::size_t r,
                                                        double scale) {
  const auto started = Clock::now();
  const std::size_t n = graph.n;
  const std::size_t m = std::min(2 * r + 8, n);
  const auto ni = static_cast<Eigen::Index>(n);
  const auto mi = static_cast<Eigen::Index>(m);

  // Shifted Laplacian from its lower triangle, and the unshifted one in full
  // for the Rayleigh-Ritz products.
  std::vector<Eigen::Triplet<double>> lower, full;
  lower.reserve(n + graph.edges.size());
  full.reserve(n + 2 * graph.edges.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto ii = static_cast<Eigen::Index>(i);
    lower.emplace_back(ii, ii, graph.degrees[i] / scale + kShift);
    full.emplace_back(ii, ii, graph.degrees[i] / scale);
  }
  for (const auto& e : graph.edges) {
    const double w = -static_cast<double>(e.weight) / scale;
    const auto i = static_cast<Eigen::Index>(e.i);
    const auto j = static_cast<Eigen::Index>(e.j);
    lower.emplace_back(j, i, w);
    full.emplace_back(j, i, w);
    full.emplace_back(i, j, w);
  }
  Eigen::SparseMatrix<double> shifted(ni, ni), laplacian(ni, ni);
  shifted.setFromTriplets(lower.begin(), lower.end());
  laplacian.setFromTriplets(full.begin(), full.end());
  lower = {};
  full = {};
  Factor factor;
  factor.analyzePattern(shifted);
  if (factor.info() != Eigen::Success) return std::nullopt;
  factor.factorize(shifted);
  if (factor.info() != Eigen::Success) return std::nullopt;
  log::debug(kTarget, "[transcribe_core][speaker] spectral_factorization_done items={} subspace={} elapsed_ms={}", n,
             m, elapsed_ms(started));

  auto rng = ChaChaRng::seed_from_u64(0);
  Eigen::MatrixXd start(ni, mi);
  for (Eigen::Index c = 0; c < mi; ++c)
    for (Eigen::Index row = 0; row < ni; ++row) start(row, c) = rng.uniform(-1.0, 1.0);
  Eigen::MatrixXd q = thin_q(start);
  start.resize(0, 0);

  const auto ri = static_cast<Eigen::Index>(r);
  for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
    q = thin_q(solve_block(factor, q));
    const Eigen::MatrixXd aq = laplacian * q;
    const Eigen::MatrixXd h = q.transpose() * aq;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(h);
    if (ritz.info() != Eigen::Success) return std::nullopt;
    const Eigen::MatrixXd v = ritz.eigenvectors().leftCols(ri);
    const Eigen::MatrixXd x = q * v;
    const Eigen::MatrixXd ax = aq * v;
    double max_residual = 0;
    for (Eigen::Index j = 0; j < ri; ++j) {
      const double residual = (ax.col(j) - ritz.eigenvalues()(j) * x.col(j)).norm();
      if (!std::isfinite(residual)) return std::nullopt;
      max_residual = std::max(max_residual, residual);
    }
    const bool converged = max_residual <= kTolerance;
    if (iteration == 1 || iteration % 10 == 0 || converged)
      log::debug(kTarget, "[transcribe_core][speaker] spectral_iteration iteration={} max_residual={} elapsed_ms={}",
                 iteration, exp3(max_residual), elapsed_ms(started));
    if (converged) {
      if (!is_orthonormal(x)) {
        log::warn(kTarget, "[transcribe_core][speaker] spectral_basis_not_orthonormal");
        return std::nullopt;
      }
      return make_result(ritz.eigenvalues(), x, r, scale);
    }
  }
  log::warn(kTarget, "[transcribe_core][speaker] spectral_iteration_limit iterations={} requested={}", kMaxIterations,
            r);
  return std::nullopt;
}

float squared_distance(std::span<const float> a, std::span<const float> b) {
  const std::size_t len = std::min(a.size(), b.size());
  float sum = 0;
  for (std::size_t i = 0; i < len; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

}  // namespace

std::size_t neighbour_count(std::size_t n) {
  const auto t = static_cast<std::size_t>(static_cast<float>(n) * 0.988F);
  const std::size_t p = n - std::min(t, n >= 6 ? n - 6 : 0);
  return p == 0 ? 0 : p - 1;
}

SimilarityGraph build_similarity_graph(std::span<const WindowEmbedding> windows) {
  SimilarityGraph graph;
  const std::size_t n = windows.size();
  graph.n = n;
  graph.degrees.assign(n, 0.0);
  if (n == 0) return graph;

  const Eigen::MatrixXf e = embedding_columns<float>(windows);

  // The kept set is the q greatest under a strict order, so pairs can be
  // offered block by block; only q neighbours per item are ever held.
  const std::size_t q = neighbour_count(n);
  std::vector<NeighbourSelection> selections(n, NeighbourSelection(q));
  Eigen::MatrixXf sims;
  for (std::size_t i0 = 0; i0 < n; i0 += kGraphBlockRows) {
    const std::size_t rows = std::min(kGraphBlockRows, n - i0);
    const auto first = static_cast<Eigen::Index>(i0);
    const auto cols = static_cast<Eigen::Index>(n - i0);
    sims.noalias() = e.middleCols(first, static_cast<Eigen::Index>(rows)).transpose() * e.middleCols(first, cols);
    for (std::size_t a = 0; a < rows; ++a) {
      const std::size_t i = i0 + a;
      for (std::size_t j = i + 1; j < n; ++j) {
        const float s = sims(static_cast<Eigen::Index>(a), static_cast<Eigen::Index>(j - i0));
        selections[i].offer({j, s});
        selections[j].offer({i, s});
      }
    }
  }

  struct Half {
    std::size_t i, j;
    float half;
  };
  std::vector<Half> halves;
  halves.reserve(n * q);
  for (std::size_t i = 0; i < n; ++i)
    for (const auto& nb : selections[i].kept())
      halves.push_back({std::min(i, nb.index), std::max(i, nb.index), nb.similarity / 2});
  selections = {};
  std::stable_sort(halves.begin(), halves.end(),
                   [](const Half& a, const Half& b) { return a.i != b.i ? a.i < b.i : a.j < b.j; });
  for (std::size_t k = 0; k < halves.size();) {
    float weight = 0.0F;
    std::size_t end = k;
    while (end < halves.size() && halves[end].i == halves[k].i && halves[end].j == halves[k].j)
      weight += halves[end++].half;
    graph.edges.push_back({halves[k].i, halves[k].j, weight});
    k = end;
  }
  for (const auto& edge : graph.edges) {
    const double w = std::fabs(static_cast<double>(edge.weight));
    graph.degrees[edge.i] += w;
    graph.degrees[edge.j] += w;
  }
  return graph;
}

bool uses_dense_solver(std::size_t n, std::size_t r) { return n <= kDenseMaxItems || n <= 2 * r + 8; }

std::optional<LaplacianEigenpairs> smallest_laplacian_eigenpairs(const SimilarityGraph& graph, std::size_t r,
                                                                 EigenSolverPath path) {
  if (graph.n == 0 || r == 0) return std::nullopt;
  for (double d : graph.degrees)
    if (!std::isfinite(d) || d < 0) return std::nullopt;
  for (const auto& e : graph.edges)
    if (!std::isfinite(e.weight)) return std::nullopt;
  r = std::min(r, graph.n);
  double max_degree = 0;
  for (double d : graph.degrees) max_degree = std::max(max_degree, d);
  const double scale = max_degree > 0 ? 2 * max_degree : 1.0;
  const bool dense = path == EigenSolverPath::Dense ||
                     (path == EigenSolverPath::Auto && uses_dense_solver(graph.n, r));
  return dense ? dense_eigenpairs(graph, r, scale) : iterative_eigenpairs(graph, r, scale);
}

bool is_orthonormal(const Eigen::MatrixXd& basis) {
  const Eigen::MatrixXd gram = basis.transpose() * basis;
  for (Eigen::Index c = 0; c < gram.cols(); ++c) {
    for (Eigen::Index row = 0; row < c; ++row)
      if (!(std::fabs(gram(row, c)) <= 1e-10)) return false;
    if (!(std::fabs(gram(c, c) - 1.0) <= 1e-10)) return false;
  }
  return true;
}

std::size_t eigengap_speaker_count(std::span<const float> eigenvalues, std::size_t max_speakers) {
  if (eigenvalues.empty()) return 1;
  const std::size_t kmax = std::min(eigenvalues.size() - 1, std::max<std::size_t>(max_speakers, 1));
  if (kmax < 2) return 1;
  std::size_t k = 1;
  float best = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 1; i <= kmax; ++i) {
    const float gap = eigenvalues[i] - eigenvalues[i - 1];
    if (gap > best) {
      best = gap;
      k = i;
    }
  }
  return k;
}

std::vector<std::size_t> kmeans_labels(const std::vector<std::vector<float>>& rows, std::size_t k) {
  const std::size_t n = rows.size();
  if (n == 0 || k == 0) return std::vector<std::size_t>(n, 0);
  std::vector<std::vector<float>> centres{rows[0]};
  while (centres.size() < k) {
    std::size_t farthest = 0;
    float best = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) {
      float nearest = std::numeric_limits<float>::infinity();
      for (const auto& c : centres) {
        const float d = squared_distance(rows[i], c);
        if (!std::isnan(d) && d < nearest) nearest = d;
      }
      if (nearest > best) {
        best = nearest;
        farthest = i;
      }
    }
    centres.push_back(rows[farthest]);
  }

  constexpr std::size_t kUnassigned = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> labels(n, kUnassigned);
  const std::size_t dim = rows[0].size();
  for (int round = 0; round < 100; ++round) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      std::size_t nearest = 0;
      float best = squared_distance(rows[i], centres[0]);
      for (std::size_t c = 1; c < k; ++c) {
        const float d = squared_distance(rows[i], centres[c]);
        if (total_compare(d, best) < 0) {
          best = d;
          nearest = c;
        }
      }
      if (labels[i] != nearest) {
        labels[i] = nearest;
        changed = true;
      }
    }
    if (!changed) break;
    std::vector<std::vector<float>> sums(k, std::vector<float>(dim, 0.0F));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
      ++counts[labels[i]];
      const std::size_t len = std::min(dim, rows[i].size());
      for (std::size_t d = 0; d < len; ++d) sums[labels[i]][d] += rows[i][d];
    }
    for (std::size_t c = 0; c < k; ++c) {
      if (counts[c] == 0) {
        centres[c] = rows[std::min(c, n - 1)];
        continue;
      }
      for (float& v : sums[c]) v /= static_cast<float>(counts[c]);
      centres[c] = std::move(sums[c]);
    }
  }
  return labels;
}

std::optional<std::vector<std::size_t>> spectral_cluster_labels(std::span<const WindowEmbedding> windows,
                                                                const CampPlusDiarizationConfig& config) {
  const std::size_t n = windows.size();
  const auto started = Clock::now();
  const SimilarityGraph graph = build_similarity_graph(windows);
  log::debug(kTarget, "[transcribe_core][speaker] similarity_graph_done items={} edges={} elapsed_ms={}", n,
             graph.edges.size(), elapsed_ms(started));

  const std::size_t max_speakers = std::max<std::size_t>(config.max_speakers, 1);
  std::size_t r = config.num_speakers ? std::max<std::size_t>(*config.num_speakers, 1) : max_speakers + 1;
  r = std::min(r, n);
  const auto eigen_started = Clock::now();
  auto pairs = smallest_laplacian_eigenpairs(graph, r);
  if (!pairs) return std::nullopt;
  log::debug(kTarget, "[transcribe_core][speaker] eigenpairs_done requested={} elapsed_ms={}", r,
             elapsed_ms(eigen_started));

  const std::size_t c = pairs->values.size();
  const std::size_t k = config.num_speakers ? std::min(std::max<std::size_t>(*config.num_speakers, 1), c)
                                            : eigengap_speaker_count(pairs->values, max_speakers);
  std::vector<std::vector<float>> rows;
  rows.reserve(n);
  for (auto& row : pairs->rows) {
    row.resize(std::min(k, row.size()));
    float norm = 0;
    for (float v : row) norm += v * v;
    norm = std::sqrt(norm);
    if (norm > 0)
      for (float& v : row) v /= norm;
    rows.push_back(std::move(row));
  }
  const std::size_t clusters = std::min(std::max<std::size_t>(k, 1), n);
  if (clusters <= 1) return std::vector<std::size_t>(n, 0);
  return kmeans_labels(rows, clusters);
}

}  // namespace pmx::transcribe_core
