#include "transcribe_core/speaker_diarization/spectral.hpp"

#include <fmt/format.h>

#include <Eigen/Dense>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <Eigen/SparseCholesky>
#include <Eigen/OrderingMethods>
#include <Eigen/SparseCore>
#include <algorithm>
#include <bit>
#include <functional>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>

#include "common/log.hpp"
#include "transcribe_core/speaker_diarization/chacha.hpp"
#include "transcribe_core/speaker_diarization/float_order.hpp"

namespace pmx::transcribe_core {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::transcribe_core::speaker_diarization::spectral";
constexpr std::size_t kDenseMaxItems = 64;
constexpr int kMaxIterations = 1000;
constexpr double kShift = 0.001;
constexpr double kTolerance = 1e-8;
constexpr std::size_t kTileItems = 256;
constexpr std::size_t kTileNeighbours = 1024;
constexpr std::size_t kBlock = 4;
// Far ends per panel of the Laplacian's edges: the far rows of a 20-column
// block then take 160 KiB to read and as much to write, within a core's cache.
constexpr std::size_t kPanelItems = 1024;
// Guard columns of the preconditioned block beyond the wanted eigenpairs.
constexpr std::size_t kGuardColumns = 4;
// The preconditioner's shift as a fraction of the least positive diagonal
// entry of L/s.
constexpr double kPreconditionerShift = 0.97;
// Basis size of the plain operator: a larger basis restarts less often, and
// a restart costs products of the whole basis.
constexpr std::size_t kPlainSubspace = 64;
// Factor entries allowed per entry of the shifted Laplacian before the
// plain operator is used instead.
constexpr std::size_t kMaxFill = 4;
// Past this many items every item keeps 59 or more neighbours; the factor of
// such a speaker graph was always far too dense, and even counting its fill
// costs more than the plain operator needs.
constexpr std::size_t kFillCheckMaxItems = 5000;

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

// The q greatest neighbours of every item. A candidate is one 64-bit key
// (the similarity's total-order key above the index), so comparing two is one
// integer comparison. Each item collects candidates in its own slice of
// 2q keys; a full slice is cut back to its q greatest, and from then on
// `threshold` (the least of those q) drops most offers by one float
// comparison. Appending instead of keeping a heap costs one store per
// accepted offer.
class NeighbourSelections {
 public:
  NeighbourSelections() = default;
  NeighbourSelections(std::size_t n, std::size_t capacity)
      : capacity_(capacity), keys_(n * 2 * capacity), sizes_(n, 0), least_(n, 0), was_cut_(n, false),
        threshold_(n, -std::numeric_limits<float>::infinity()) {}

  void offer(std::size_t to, std::size_t from, float similarity) {
    // Below the threshold under IEEE order means below it in the total order
    // too; ties, signed zeros and NaN take the exact path.
    if (similarity < threshold_[to] || capacity_ == 0) return;
    const std::uint64_t key = make_key(from, similarity);
    if (was_cut_[to] && key <= least_[to]) return;
    std::uint64_t* slice = keys_.data() + to * 2 * capacity_;
    slice[sizes_[to]++] = key;
    if (sizes_[to] == 2 * capacity_) cut(to);
  }

  // Cuts every slice to its q greatest; call once all offers are made.
  void finish() {
    for (std::size_t item = 0; item < sizes_.size(); ++item)
      if (sizes_[item] > capacity_) cut(item);
  }

  // Calls f(index, similarity) for every kept neighbour of `item` (after finish()).
  template <class F>
  void for_each_kept(std::size_t item, F&& f) const {
    const std::uint64_t* slice = keys_.data() + item * 2 * capacity_;
    for (std::size_t k = 0; k < sizes_[item]; ++k)
      f(static_cast<std::size_t>(slice[k] & 0xffffffffU), similarity_of(slice[k]));
  }

 private:
  static std::uint64_t make_key(std::size_t index, float similarity) {
    const auto order = static_cast<std::uint32_t>(total_order_key(similarity)) ^ 0x80000000U;
    return (static_cast<std::uint64_t>(order) << 32) | static_cast<std::uint32_t>(index);
  }
  static float similarity_of(std::uint64_t key) {
    auto order = static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32) ^ 0x80000000U);
    order ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(order >> 31) >> 1);  // the key map is its own inverse
    return std::bit_cast<float>(order);
  }
  void cut(std::size_t item) {
    std::uint64_t* slice = keys_.data() + item * 2 * capacity_;
    std::nth_element(slice, slice + capacity_ - 1, slice + sizes_[item], std::greater<>());
    sizes_[item] = capacity_;
    least_[item] = slice[capacity_ - 1];
    was_cut_[item] = true;
    threshold_[item] = similarity_of(least_[item]);
  }

  std::size_t capacity_ = 0;
  std::vector<std::uint64_t> keys_;
  std::vector<std::size_t> sizes_;
  std::vector<std::uint64_t> least_;  // the least kept key of a cut slice
  std::vector<bool> was_cut_;
  std::vector<float> threshold_;
};

// What the caller makes of a converged basis.
enum class Verdict { Accept, Continue, Fail };

using RowBlock = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
using Factor = Eigen::SimplicialLLT<Eigen::SparseMatrix<double>, Eigen::Lower>;

// L/s held once per edge (the upper triangle) with the weights as the graph's
// own floats: a product reads each edge once and applies it to both of its
// ends, for a whole row of right-hand sides at a time. The edges are grouped
// by panels of kPanelItems far ends, row by row within a panel, so that the
// far rows a panel reads and writes stay in cache while the near rows stream
// past in order; with a wide block the far ends are otherwise a cache miss per
// edge.
class ScaledLaplacian {
 public:
  ScaledLaplacian(const SimilarityGraph& graph, double scale)
      : n_(graph.n), inv_scale_(1.0 / scale), diagonal_(graph.n) {
    for (std::size_t i = 0; i < n_; ++i) diagonal_[i] = graph.degrees[i] / scale;
    const std::size_t panels = (n_ + kPanelItems - 1) / kPanelItems;
    std::vector<std::size_t> fill(panels + 1, 0);
    for (const auto& e : graph.edges) ++fill[e.j / kPanelItems + 1];
    for (std::size_t p = 0; p < panels; ++p) fill[p + 1] += fill[p];
    neighbour_.resize(graph.edges.size());
    weight_.resize(graph.edges.size());
    // Edges come sorted by i, then j: a stable pass keeps that order in each panel.
    std::vector<std::size_t> near(graph.edges.size());
    for (const auto& e : graph.edges) {
      const std::size_t at = fill[e.j / kPanelItems]++;
      near[at] = e.i;
      neighbour_[at] = static_cast<std::uint32_t>(e.j);
      weight_[at] = e.weight;
    }
    for (std::size_t k = 0; k < near.size(); ++k) {
      if (k == 0 || near[k] != near[k - 1] || neighbour_[k] / kPanelItems != neighbour_[k - 1] / kPanelItems) {
        run_row_.push_back(static_cast<std::uint32_t>(near[k]));
        run_start_.push_back(k);
      }
    }
    run_start_.push_back(near.size());
  }

  std::size_t size() const { return n_; }
  // Diagonal entry i of L/s.
  double diagonal(std::size_t i) const { return diagonal_[i]; }

  // y = (L/s) x for the columns of x.
  template <class In>
  void apply(const In& x, Eigen::MatrixXd& y) const {
    RowBlock in = x;
    RowBlock out(in.rows(), in.cols());
    switch (in.cols()) {
      case 1: accumulate<1>(in, out); break;
      case 4: accumulate_wide<4>(in, out); break;
      case 8: accumulate_wide<8>(in, out); break;
      case 12: accumulate_wide<12>(in, out); break;
      case 16: accumulate_wide<16>(in, out); break;
      case 20: accumulate_wide<20>(in, out); break;
      case 24: accumulate_wide<24>(in, out); break;
      case 28: accumulate_wide<28>(in, out); break;
      case 32: accumulate_wide<32>(in, out); break;
      default: accumulate_any(in, out); break;
    }
    y = out;
  }

 private:
  // out = D/s x, then out_i -= w_ij x_j / s and out_j -= w_ij x_i / s for every edge i < j.
  // Fixed-size rows, so that Eigen keeps a row of sums in vector registers.
  template <int B>
  void accumulate(const RowBlock& in, RowBlock& out) const {
    using Row = Eigen::Matrix<double, B, 1>;
    const double* x = in.data();
    double* y = out.data();
    for (std::size_t i = 0; i < n_; ++i)
      Eigen::Map<Row>(y + i * B) = diagonal_[i] * Eigen::Map<const Row>(x + i * B);
    for (std::size_t run = 0; run + 1 < run_start_.size(); ++run) {
      const std::size_t i = run_row_[run];
      const Row scaled_xi = Eigen::Map<const Row>(x + i * B) * inv_scale_;
      Row sum = Row::Zero();
      for (std::size_t k = run_start_[run]; k < run_start_[run + 1]; ++k) {
        const std::size_t j = neighbour_[k];
        const double w = weight_[k];
        sum += w * Eigen::Map<const Row>(x + j * B);
        Eigen::Map<Row>(y + j * B) -= w * scaled_xi;
      }
      Eigen::Map<Row>(y + i * B) -= sum * inv_scale_;
    }
  }

  template <int B>
  void accumulate_wide(const RowBlock& in, RowBlock& out) const {
#if defined(__x86_64__) && defined(__GNUC__)
    // The baseline build has SSE2 only; most machines running it can do four
    // multiply-adds at once.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) return accumulate_avx2<B>(in.data(), out.data());
#endif
    accumulate<B>(in, out);
  }

#if defined(__x86_64__) && defined(__GNUC__)
  template <int B>
  __attribute__((target("avx2,fma"))) void accumulate_avx2(const double* x, double* y) const {
    constexpr int kLanes = B / 4;
    for (std::size_t i = 0; i < n_; ++i) {
      const __m256d d = _mm256_set1_pd(diagonal_[i]);
      for (int c = 0; c < kLanes; ++c) _mm256_storeu_pd(y + i * B + 4 * c, _mm256_mul_pd(d, _mm256_loadu_pd(x + i * B + 4 * c)));
    }
    const __m256d inv_scale = _mm256_set1_pd(inv_scale_);
    for (std::size_t run = 0; run + 1 < run_start_.size(); ++run) {
      const std::size_t i = run_row_[run];
      __m256d scaled_xi[kLanes];
      __m256d sum[kLanes];
      for (int c = 0; c < kLanes; ++c) {
        scaled_xi[c] = _mm256_mul_pd(_mm256_loadu_pd(x + i * B + 4 * c), inv_scale);
        sum[c] = _mm256_setzero_pd();
      }
      for (std::size_t k = run_start_[run]; k < run_start_[run + 1]; ++k) {
        const double* xj = x + std::size_t{neighbour_[k]} * B;
        double* yj = y + std::size_t{neighbour_[k]} * B;
        const __m256d w = _mm256_set1_pd(weight_[k]);
        for (int c = 0; c < kLanes; ++c) {
          sum[c] = _mm256_fmadd_pd(w, _mm256_loadu_pd(xj + 4 * c), sum[c]);
          _mm256_storeu_pd(yj + 4 * c, _mm256_fnmadd_pd(w, scaled_xi[c], _mm256_loadu_pd(yj + 4 * c)));
        }
      }
      for (int c = 0; c < kLanes; ++c)
        _mm256_storeu_pd(y + i * B + 4 * c,
                         _mm256_fnmadd_pd(sum[c], inv_scale, _mm256_loadu_pd(y + i * B + 4 * c)));
    }
  }
#endif

  void accumulate_any(const RowBlock& in, RowBlock& out) const {
    for (std::size_t i = 0; i < n_; ++i)
      out.row(static_cast<Eigen::Index>(i)) = diagonal_[i] * in.row(static_cast<Eigen::Index>(i));
    for (std::size_t run = 0; run + 1 < run_start_.size(); ++run) {
      const auto ii = static_cast<Eigen::Index>(run_row_[run]);
      for (std::size_t k = run_start_[run]; k < run_start_[run + 1]; ++k) {
        const auto j = static_cast<Eigen::Index>(neighbour_[k]);
        const double w = weight_[k] * inv_scale_;
        out.row(ii) -= w * in.row(j);
        out.row(j) -= w * in.row(ii);
      }
    }
  }

  std::size_t n_;
  double inv_scale_;
  std::vector<std::uint32_t> run_row_;   // the near end of each run of edges
  std::vector<std::size_t> run_start_;   // first edge of each run, then the edge count
  std::vector<std::uint32_t> neighbour_;  // far end (j > near end)
  std::vector<float> weight_;
  std::vector<double> diagonal_;
};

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

Eigen::MatrixXd random_block(Eigen::Index rows, Eigen::Index cols, ChaChaRng& rng) {
  Eigen::MatrixXd block(rows, cols);
  for (Eigen::Index c = 0; c < cols; ++c)
    for (Eigen::Index row = 0; row < rows; ++row) block(row, c) = rng.uniform(-1.0, 1.0);
  return block;
}

// Thick-restart block Lanczos for the r extreme eigenpairs of a symmetric
// operator. The basis holds at most m + b columns; every restart keeps the
// k best Ritz vectors and the block of residual directions, so converged
// vectors stay in the basis and only the rest of the space is rebuilt.
// Blocks find repeated eigenvalues (one per connected component of the
// graph at zero) that a single Krylov vector cannot separate.
struct LanczosResult {
  Eigen::MatrixXd vectors;  // n x r, ascending by the wanted order
  int iterations = 0;
};

struct LanczosSetup {
  std::size_t r = 0;
  std::size_t block = 4;
  std::size_t subspace = 0;   // m, a multiple of the block above r
  bool largest = false;       // wanted end of the spectrum
  double tolerance = 0;       // on the residual estimate
  int max_iterations = 0;
};

template <class Apply, class Accept>
std::optional<LanczosResult> block_lanczos(std::size_t n, const LanczosSetup& setup, const Eigen::MatrixXd& null_space,
                                           Apply&& apply, Accept&& accept, Clock::time_point started) {
  const auto b = static_cast<Eigen::Index>(setup.block);
  const auto m = static_cast<Eigen::Index>(setup.subspace);
  const auto r = static_cast<Eigen::Index>(setup.r);
  const auto ni = static_cast<Eigen::Index>(n);
  // Kept Ritz vectors at a restart: halfway between r and m, leaving whole blocks.
  const Eigen::Index keep = m - b * std::max<Eigen::Index>(1, (m - r) / (2 * b));

  auto rng = ChaChaRng::seed_from_u64(0);
  Eigen::MatrixXd basis(ni, m + b);
  Eigen::MatrixXd t = Eigen::MatrixXd::Zero(m + b, m + b);
  // Known orthonormal vectors of eigenvalue zero start the basis as if
  // already expanded: the operator maps them to zero, so they couple to
  // nothing and stay among the kept Ritz vectors.
  const Eigen::Index known = null_space.cols();
  basis.leftCols(known) = null_space;
  Eigen::MatrixXd start = random_block(ni, b, rng);
  if (known > 0)
    for (int pass = 0; pass < 2; ++pass) start -= null_space * (null_space.transpose() * start);
  basis.middleCols(known, b) = thin_q(start);
  Eigen::Index expanded = known;  // columns the operator has been applied to
  Eigen::Index columns = known + b;
  Eigen::MatrixXd product;

  for (int iteration = 1; iteration <= setup.max_iterations; ++iteration) {
    while (expanded < m) {
      apply(basis.middleCols(expanded, b), product);
      // Against the whole basis at once, twice (the second pass keeps it
      // orthonormal to working precision), then within the block.
      const auto v = basis.leftCols(columns);
      Eigen::MatrixXd h = v.transpose() * product;
      product.noalias() -= v * h;
      const Eigen::MatrixXd again = v.transpose() * product;
      product.noalias() -= v * again;
      h += again;
      t.block(0, expanded, columns, b) = h;
      t.block(expanded, 0, b, columns) = h.transpose();
      for (Eigen::Index c = 0; c < b; ++c) {
        auto w = product.col(c);
        const double before = w.norm();
        for (Eigen::Index d = 0; d < c; ++d) {
          const double coupling = basis.col(columns + d).dot(w);
          w -= coupling * basis.col(columns + d);
          t(columns + d, expanded + c) = t(expanded + c, columns + d) = coupling;
        }
        double beta = w.norm();
        if (!std::isfinite(beta)) return std::nullopt;
        if (beta <= 1e-12 * std::max(before, 1.0)) {
          // The space is invariant: continue from a fresh direction that the
          // operator does not couple to the basis.
          beta = 0;
          Eigen::VectorXd fresh = random_block(ni, 1, rng);
          const auto all = basis.leftCols(columns + c);
          for (int pass = 0; pass < 2; ++pass) fresh -= all * (all.transpose() * fresh);
          w = fresh.normalized();
        } else {
          w /= beta;
        }
        basis.col(columns + c) = w;
        t(columns + c, expanded + c) = t(expanded + c, columns + c) = beta;
      }
      columns += b;
      expanded += b;
    }

    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(t.topLeftCorner(m, m));
    if (ritz.info() != Eigen::Success) return std::nullopt;
    // Wanted order: ascending for the smallest, descending for the largest.
    Eigen::MatrixXd y(m, m);
    Eigen::VectorXd theta(m);
    for (Eigen::Index i = 0; i < m; ++i) {
      const Eigen::Index src = setup.largest ? m - 1 - i : i;
      y.col(i) = ritz.eigenvectors().col(src);
      theta(i) = ritz.eigenvalues()(src);
    }
    // Residual of Ritz pair i: the coupling of the unexpanded block times y_i.
    const Eigen::MatrixXd coupling = t.block(m, 0, b, m) * y.leftCols(keep);
    double max_residual = 0;
    for (Eigen::Index i = 0; i < r; ++i) {
      const double residual = coupling.col(i).norm();
      if (!std::isfinite(residual)) return std::nullopt;
      max_residual = std::max(max_residual, residual);
    }
    const bool converged = max_residual <= setup.tolerance;
    if (iteration == 1 || iteration % 10 == 0 || converged)
      log::debug(kTarget, "[transcribe_core][speaker] spectral_iteration iteration={} max_residual={} elapsed_ms={}",
                 iteration, exp3(max_residual), elapsed_ms(started));
    if (converged) {
      LanczosResult result{basis.leftCols(m) * y.leftCols(r), iteration};
      switch (accept(result.vectors)) {
        case Verdict::Accept: return result;
        case Verdict::Fail: return std::nullopt;
        case Verdict::Continue: break;  // the estimate was optimistic: refine further
      }
    }

    // Restart with the k best Ritz vectors and the residual block.
    const Eigen::MatrixXd residual_block = basis.middleCols(m, b);
    basis.leftCols(keep) = basis.leftCols(m) * y.leftCols(keep);
    basis.middleCols(keep, b) = residual_block;
    t.setZero();
    t.topLeftCorner(keep, keep).diagonal() = theta.head(keep);
    t.block(keep, 0, b, keep) = coupling;
    t.block(0, keep, keep, b) = coupling.transpose();
    expanded = keep;
    columns = keep + b;
  }
  log::warn(kTarget, "[transcribe_core][speaker] spectral_iteration_limit iterations={} requested={}",
            setup.max_iterations, setup.r);
  return std::nullopt;
}

// Locally optimal block preconditioned conjugate gradient (LOBPCG) for the
// `wanted` smallest eigenpairs of a symmetric operator in the orthogonal
// complement of `constraints` (orthonormal known eigenvectors), with `block`
// columns (the wanted ones and guards). The lowest eigenvalues of a speaker
// graph's Laplacian crowd just below its smallest degrees, where a Krylov
// method needs hundreds of single products to tell them apart. Scaling each
// residual row by 1 / (diagonal - shift), with the shift just below the
// smallest diagonal entry, singles out exactly the low-degree items those
// eigenvectors live on, and the whole block goes through the operator in one
// product. Calls accept with the wanted columns once their residuals pass.
template <class Apply, class Accept>
bool lobpcg(std::size_t n, std::size_t wanted, std::size_t block, const Eigen::MatrixXd& constraints,
            const Eigen::VectorXd& preconditioner, Apply&& apply, Accept&& accept, Clock::time_point started) {
  const auto ni = static_cast<Eigen::Index>(n);
  const auto nb = static_cast<Eigen::Index>(block);
  const auto rw = static_cast<Eigen::Index>(wanted);
  auto project = [&](Eigen::MatrixXd& z) {
    if (constraints.cols() == 0) return;
    for (int pass = 0; pass < 2; ++pass) z -= constraints * (constraints.transpose() * z);
  };

  auto rng = ChaChaRng::seed_from_u64(0);
  Eigen::MatrixXd x = random_block(ni, nb, rng);
  project(x);
  x = thin_q(x);
  Eigen::MatrixXd ax;
  Eigen::VectorXd theta;
  // Rayleigh-Ritz on X alone: X becomes the Ritz vectors, theta their values.
  auto rotate_to_ritz = [&]() {
    apply(x, ax);
    Eigen::MatrixXd h = x.transpose() * ax;
    h = 0.5 * (h + Eigen::MatrixXd(h.transpose()));
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> rr(h);
    if (rr.info() != Eigen::Success) return false;
    x = x * rr.eigenvectors();
    ax = ax * rr.eigenvectors();
    theta = rr.eigenvalues();
    return true;
  };
  if (!rotate_to_ritz()) return false;

  Eigen::MatrixXd p, ap, z, az, product;
  for (int iteration = 1; iteration <= kMaxIterations; ++iteration) {
    Eigen::MatrixXd residual = ax - x * theta.asDiagonal();
    double max_residual = 0;
    for (Eigen::Index j = 0; j < rw; ++j) {
      const double norm = residual.col(j).norm();
      if (!std::isfinite(norm)) return false;
      max_residual = std::max(max_residual, norm);
    }
    const bool converged = max_residual <= kTolerance;
    if (iteration == 1 || iteration % 10 == 0 || converged)
      log::debug(kTarget, "[transcribe_core][speaker] spectral_iteration iteration={} max_residual={} elapsed_ms={}",
                 iteration, exp3(max_residual), elapsed_ms(started));
    if (converged) {
      switch (accept(x.leftCols(rw))) {
        case Verdict::Accept: return true;
        case Verdict::Fail: return false;
        case Verdict::Continue:
          // The products carried along have drifted: go on from exact ones,
          // and from an exactly orthonormal X.
          x = thin_q(x);
          if (!rotate_to_ritz()) return false;
          p.resize(ni, 0);
          ap.resize(ni, 0);
          residual = ax - x * theta.asDiagonal();
          break;
      }
    }
    // Search directions: the preconditioned residuals and the previous step,
    // both orthogonal to X and to the constraints, each column of unit length.
    const Eigen::Index np = p.cols();
    z.resize(ni, nb + np);
    z.leftCols(nb) = preconditioner.asDiagonal() * residual;
    residual = {};
    z.rightCols(np) = p;
    project(z);
    const Eigen::VectorXd before = z.colwise().norm().transpose();
    Eigen::MatrixXd coefficients = x.transpose() * z;
    z.noalias() -= x * coefficients;
    // Once is enough unless a column lost most of its length to X (Kahan and
    // Parlett's test); then rounding left in it counts, and it goes again.
    if ((z.colwise().norm().transpose().array() < before.array() * std::sqrt(0.5)).any()) {
      const Eigen::MatrixXd again = x.transpose() * z;
      z.noalias() -= x * again;
      coefficients += again;
    }
    for (Eigen::Index c = 0; c < nb; ++c) {
      const double norm = z.col(c).norm();
      if (norm > 0) z.col(c) /= norm;
    }
    az.resize(ni, nb + np);
    apply(z.leftCols(nb), product);
    az.leftCols(nb) = product;
    if (np > 0) {
      // A P follows P's projection instead of costing another product.
      az.rightCols(np) = ap - ax * coefficients.rightCols(np);
      for (Eigen::Index c = nb; c < nb + np; ++c) {
        const double norm = z.col(c).norm();
        if (norm > 0) {
          z.col(c) /= norm;
          az.col(c) /= norm;
        }
      }
    }
    // An orthonormal basis of Z's span as a small map, without the
    // directions that are numerically dependent on the others.
    // Z's Gram matrix, its lower half (all the solver reads).
    Eigen::MatrixXd lower = Eigen::MatrixXd::Zero(z.cols(), z.cols());
    lower.selfadjointView<Eigen::Lower>().rankUpdate(z.transpose());
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> gram(lower);
    if (gram.info() != Eigen::Success) return false;
    const Eigen::VectorXd& mu = gram.eigenvalues();
    Eigen::Index first = 0;
    while (first < mu.size() && !(mu(first) > 1e-10 * mu(mu.size() - 1))) ++first;
    const Eigen::Index nz = mu.size() - first;
    Eigen::MatrixXd map = gram.eigenvectors().rightCols(nz);
    for (Eigen::Index c = 0; c < nz; ++c) map.col(c) /= std::sqrt(mu(first + c));

    // Rayleigh-Ritz on [X, Z map]; X's own block is diagonal (its Ritz values).
    Eigen::MatrixXd h = Eigen::MatrixXd::Zero(nb + nz, nb + nz);
    h.topLeftCorner(nb, nb).diagonal() = theta;
    h.topRightCorner(nb, nz) = (x.transpose() * az) * map;
    Eigen::MatrixXd zaz = z.transpose() * az;
    zaz = 0.5 * (zaz + Eigen::MatrixXd(zaz.transpose()));
    h.bottomRightCorner(nz, nz) = map.transpose() * zaz * map;
    h.bottomLeftCorner(nz, nb) = h.topRightCorner(nb, nz).transpose();
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> rr(h);
    if (rr.info() != Eigen::Success) return false;
    const Eigen::MatrixXd cx = rr.eigenvectors().topLeftCorner(nb, nb);
    const Eigen::MatrixXd cz = map * rr.eigenvectors().bottomLeftCorner(nz, nb);
    theta = rr.eigenvalues().head(nb);
    p.noalias() = z * cz;
    ap.noalias() = az * cz;
    x = x * cx + p;
    ax = ax * cx + ap;
  }
  log::warn(kTarget, "[transcribe_core][speaker] spectral_iteration_limit iterations={} requested={}", kMaxIterations,
            wanted + static_cast<std::size_t>(constraints.cols()));
  return false;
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


// Whether the Cholesky factor of the Laplacian, in the fill-reducing order the
// factorisation uses, has at most `budget` entries. Counts the row subtrees
// of the elimination tree and stops as soon as the budget is passed, so
// neither the time nor the memory grows with a factor that would be too big.
bool factor_fill_within(const SimilarityGraph& graph, std::size_t budget) {
  const auto n = static_cast<Eigen::Index>(graph.n);
  std::vector<Eigen::Triplet<double>> entries;
  entries.reserve(graph.n + 2 * graph.edges.size());
  for (Eigen::Index i = 0; i < n; ++i) entries.emplace_back(i, i, 1.0);
  for (const auto& e : graph.edges) {
    entries.emplace_back(static_cast<Eigen::Index>(e.i), static_cast<Eigen::Index>(e.j), 1.0);
    entries.emplace_back(static_cast<Eigen::Index>(e.j), static_cast<Eigen::Index>(e.i), 1.0);
  }
  Eigen::SparseMatrix<double> pattern(n, n);
  pattern.setFromTriplets(entries.begin(), entries.end());
  entries = {};
  Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> inverse;
  Eigen::AMDOrdering<int>()(pattern, inverse);
  const Eigen::PermutationMatrix<Eigen::Dynamic, Eigen::Dynamic, int> order = inverse.inverse();
  // Upper pattern of the reordered matrix, column by column.
  std::vector<std::size_t> start(graph.n + 1, 0);
  std::vector<int> rows(graph.edges.size());
  auto ends = [&](const GraphEdge& e) {
    const int a = order.indices()(static_cast<Eigen::Index>(e.i));
    const int b = order.indices()(static_cast<Eigen::Index>(e.j));
    return std::pair{std::min(a, b), std::max(a, b)};
  };
  for (const auto& e : graph.edges) ++start[static_cast<std::size_t>(ends(e).second) + 1];
  for (std::size_t k = 0; k < graph.n; ++k) start[k + 1] += start[k];
  {
    std::vector<std::size_t> next(start.begin(), start.end() - 1);
    for (const auto& e : graph.edges) {
      const auto [row, col] = ends(e);
      rows[next[static_cast<std::size_t>(col)]++] = row;
    }
  }
  std::vector<int> parent(graph.n, -1), tag(graph.n, -1);
  std::size_t fill = graph.n;  // the diagonal
  for (int k = 0; k < static_cast<int>(graph.n); ++k) {
    tag[static_cast<std::size_t>(k)] = k;
    for (std::size_t p = start[static_cast<std::size_t>(k)]; p < start[static_cast<std::size_t>(k) + 1]; ++p) {
      for (int i = rows[p]; tag[static_cast<std::size_t>(i)] != k; i = parent[static_cast<std::size_t>(i)]) {
        if (parent[static_cast<std::size_t>(i)] == -1) parent[static_cast<std::size_t>(i)] = k;
        tag[static_cast<std::size_t>(i)] = k;
        if (++fill > budget) return false;
      }
    }
  }
  return true;
}

// Which operator the iterative path runs on.
enum class IterativeOperator { ShiftInvert, Lanczos, Preconditioned };

// Shift-invert converges in a few steps, but the factor of a graph whose
// neighbourhoods mix (as speaker graphs of long recordings do) fills in
// towards a dense matrix; then the preconditioned block iteration on the
// plain operator is far cheaper.
IterativeOperator choose_operator(const SimilarityGraph& graph, EigenSolverPath path) {
  switch (path) {
    case EigenSolverPath::ShiftInvert: return IterativeOperator::ShiftInvert;
    case EigenSolverPath::Lanczos: return IterativeOperator::Lanczos;
    case EigenSolverPath::Preconditioned: return IterativeOperator::Preconditioned;
    default: break;
  }
  if (graph.n <= kFillCheckMaxItems && factor_fill_within(graph, kMaxFill * (graph.n + graph.edges.size())))
    return IterativeOperator::ShiftInvert;
  return IterativeOperator::Preconditioned;
}

// Columns of the preconditioned block for `wanted` eigenpairs: guards keep
// the last wanted ones from converging as slowly as the edge of the block,
// and a multiple of 4 keeps the product on its unrolled kernels.
std::size_t preconditioned_block(std::size_t wanted) { return (wanted + kGuardColumns + 3) / 4 * 4; }

// `block` columns per shift-invert step: at least the multiplicity of any
// eigenvalue wanted. The plain operator runs on one connected component at a
// time, or with the known null space as constraints.
std::optional<LaplacianEigenpairs> iterative_eigenpairs(const SimilarityGraph& graph, std::size_t r, double scale,
                                                        IterativeOperator op, std::size_t block,
                                                        const Eigen::MatrixXd& null_space = {}) {
  const auto started = Clock::now();
  const bool shift_invert = op == IterativeOperator::ShiftInvert;
  const std::size_t known = static_cast<std::size_t>(null_space.cols());
  // The preconditioned block needs room for X, its residuals and its last step.
  if (op == IterativeOperator::Preconditioned && known < r &&
      graph.n < 4 * preconditioned_block(r - known) + known)
    op = IterativeOperator::Lanczos;
  const std::size_t n = graph.n;
  LanczosSetup setup;
  setup.r = r;
  setup.block = shift_invert ? block : 1;
  setup.subspace = shift_invert ? (2 * r + 8 + block - 1) / block * block : std::max<std::size_t>(2 * r + 8, kPlainSubspace);
  setup.tolerance = kTolerance;
  setup.max_iterations = kMaxIterations;
  if (setup.subspace + setup.block > n || null_space.cols() >= static_cast<Eigen::Index>(r))
    return dense_eigenpairs(graph, r, scale);  // too few items for a basis
  const auto ni = static_cast<Eigen::Index>(n);
  const auto ri = static_cast<Eigen::Index>(r);

  const ScaledLaplacian laplacian(graph, scale);
  std::optional<LaplacianEigenpairs> result;
  // The Ritz vectors are checked on L/s itself, whichever operator found them.
  auto accept = [&](const Eigen::MatrixXd& vectors) {
    Eigen::MatrixXd product;
    laplacian.apply(vectors, product);
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ritz(vectors.transpose() * product);
    if (ritz.info() != Eigen::Success) return Verdict::Fail;
    const Eigen::MatrixXd x = vectors * ritz.eigenvectors();
    const Eigen::MatrixXd ax = product * ritz.eigenvectors();
    double max_residual = 0;
    for (Eigen::Index j = 0; j < ri; ++j) {
      const double residual = (ax.col(j) - ritz.eigenvalues()(j) * x.col(j)).norm();
      if (!std::isfinite(residual)) return Verdict::Fail;
      max_residual = std::max(max_residual, residual);
    }
    if (max_residual > kTolerance) return Verdict::Continue;
    if (!is_orthonormal(x)) {
      log::warn(kTarget, "[transcribe_core][speaker] spectral_basis_not_orthonormal");
      return Verdict::Fail;
    }
    result = make_result(ritz.eigenvalues(), x, r, scale);
    return Verdict::Accept;
  };

  std::unique_ptr<Factor> factor;
  if (shift_invert) {
    std::vector<Eigen::Triplet<double>> lower;
    lower.reserve(n + graph.edges.size());
    for (std::size_t i = 0; i < n; ++i) {
      const auto ii = static_cast<Eigen::Index>(i);
      lower.emplace_back(ii, ii, graph.degrees[i] / scale + kShift);
    }
    for (const auto& e : graph.edges)
      lower.emplace_back(static_cast<Eigen::Index>(e.j), static_cast<Eigen::Index>(e.i),
                         -static_cast<double>(e.weight) / scale);
    Eigen::SparseMatrix<double> shifted(ni, ni);
    shifted.setFromTriplets(lower.begin(), lower.end());
    lower = {};
    factor = std::make_unique<Factor>();
    factor->analyzePattern(shifted);
    if (factor->info() != Eigen::Success) return std::nullopt;
    factor->factorize(shifted);
    if (factor->info() != Eigen::Success) return std::nullopt;
    log::debug(kTarget, "[transcribe_core][speaker] spectral_factorization_done items={} subspace={} elapsed_ms={}", n,
               setup.subspace, elapsed_ms(started));
  }

  if (op == IterativeOperator::Preconditioned) {
    // 1 / (diagonal - shift), the shift a little below the least positive
    // diagonal entry so that every factor stays positive.
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < n; ++i)
      if (laplacian.diagonal(i) > 0) least = std::min(least, laplacian.diagonal(i));
    const double shift = std::isfinite(least) ? kPreconditionerShift * least : 0.0;
    Eigen::VectorXd preconditioner(ni);
    for (std::size_t i = 0; i < n; ++i) {
      const double d = laplacian.diagonal(i) - shift;
      preconditioner(static_cast<Eigen::Index>(i)) = d > 0 ? 1.0 / d : 1.0;
    }
    // Checked together with the null space, as one exactly orthonormal basis.
    auto accept_all = [&](const Eigen::MatrixXd& found) {
      Eigen::MatrixXd all(ni, ri);
      all << null_space, found;
      return accept(thin_q(all));
    };
    if (!lobpcg(n, r - known, preconditioned_block(r - known), null_space, preconditioner,
                [&](const auto& in, Eigen::MatrixXd& out) { laplacian.apply(in, out); }, accept_all, started))
      return std::nullopt;
    return result;
  }

  std::optional<LanczosResult> found;
  if (shift_invert) {
    setup.largest = true;
    found = block_lanczos(
        n, setup, null_space, [&](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) { out = solve_block(*factor, in); },
        accept, started);
  } else {
    found = block_lanczos(
        n, setup, null_space, [&](const Eigen::MatrixXd& in, Eigen::MatrixXd& out) { laplacian.apply(in, out); },
        accept, started);
  }
  if (!found) return std::nullopt;
  return result;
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


// Items by connected component of the graph (edges of weight zero do not
// connect), components ordered by their first item.
std::vector<std::vector<std::size_t>> connected_components(const SimilarityGraph& graph) {
  std::vector<std::size_t> parent(graph.n);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  auto find = [&](std::size_t x) {
    while (parent[x] != x) x = parent[x] = parent[parent[x]];
    return x;
  };
  for (const auto& e : graph.edges) {
    if (e.weight == 0.0F) continue;
    const std::size_t a = find(e.i);
    const std::size_t b = find(e.j);
    if (a != b) parent[std::max(a, b)] = std::min(a, b);
  }
  std::vector<std::vector<std::size_t>> components;
  std::vector<std::size_t> slot(graph.n, graph.n);
  for (std::size_t i = 0; i < graph.n; ++i) {
    const std::size_t root = find(i);
    if (slot[root] == graph.n) {
      slot[root] = components.size();
      components.emplace_back();
    }
    components[slot[root]].push_back(i);
  }
  return components;
}

std::optional<LaplacianEigenpairs> connected_eigenpairs(const SimilarityGraph& graph, std::size_t r, double scale,
                                                        EigenSolverPath path) {
  if (path == EigenSolverPath::Auto && uses_dense_solver(graph.n, r)) return dense_eigenpairs(graph, r, scale);
  return iterative_eigenpairs(graph, r, scale, choose_operator(graph, path), kBlock);
}

// L is block diagonal over the connected components, so its eigenpairs are
// those of the components, each vector zero outside its own. Solving each
// component alone finds a repeated eigenvalue (zero, once per component, when
// speakers share no edge) that a Krylov method on the whole graph cannot
// separate.
std::optional<LaplacianEigenpairs> component_eigenpairs(const SimilarityGraph& graph,
                                                        const std::vector<std::vector<std::size_t>>& components,
                                                        std::size_t r, double scale, EigenSolverPath path) {
  std::vector<std::size_t> local(graph.n);
  std::vector<std::size_t> component_of(graph.n);
  for (std::size_t c = 0; c < components.size(); ++c)
    for (std::size_t k = 0; k < components[c].size(); ++k) {
      local[components[c][k]] = k;
      component_of[components[c][k]] = c;
    }
  std::vector<SimilarityGraph> parts(components.size());
  for (std::size_t c = 0; c < components.size(); ++c) {
    parts[c].n = components[c].size();
    for (std::size_t item : components[c]) parts[c].degrees.push_back(graph.degrees[item]);
  }
  for (const auto& e : graph.edges)  // a zero-weight edge between components adds nothing to L
    if (component_of[e.i] == component_of[e.j])
      parts[component_of[e.i]].edges.push_back({local[e.i], local[e.j], e.weight});

  struct Candidate {
    float value;
    std::size_t component, column;
  };
  std::vector<Candidate> candidates;
  std::vector<LaplacianEigenpairs> solved;
  for (std::size_t c = 0; c < components.size(); ++c) {
    auto pairs = connected_eigenpairs(parts[c], std::min(r, parts[c].n), scale, path);
    if (!pairs) return std::nullopt;
    parts[c] = {};
    for (std::size_t j = 0; j < pairs->values.size(); ++j) candidates.push_back({pairs->values[j], c, j});
    solved.push_back(std::move(*pairs));
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value < b.value; });
  candidates.resize(std::min(r, candidates.size()));
  LaplacianEigenpairs out;
  out.rows.assign(graph.n, std::vector<float>(candidates.size(), 0.0F));
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    const auto& pick = candidates[j];
    out.values.push_back(pick.value);
    const auto& rows = solved[pick.component].rows;
    for (std::size_t k = 0; k < components[pick.component].size(); ++k)
      out.rows[components[pick.component][k]][j] = rows[k][pick.column];
  }
  return out;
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

  // The kept set is the q greatest under a strict order, so the order of the
  // offers does not matter: pairs are scored tile by tile, and an offer below
  // an item's least kept neighbour is dropped by one comparison with that
  // item's threshold, without touching its selection.
  const std::size_t q = neighbour_count(n);
  NeighbourSelections selections(n, q);
  Eigen::MatrixXf tile;
  for (std::size_t i0 = 0; i0 < n; i0 += kTileItems) {
    const std::size_t ni = std::min(kTileItems, n - i0);
    for (std::size_t j0 = i0; j0 < n; j0 += kTileNeighbours) {
      const std::size_t nj = std::min(kTileNeighbours, n - j0);
      // Column a holds item i0 + a against items j0 ...: contiguous over j.
      tile.noalias() = e.middleCols(static_cast<Eigen::Index>(j0), static_cast<Eigen::Index>(nj)).transpose() *
                       e.middleCols(static_cast<Eigen::Index>(i0), static_cast<Eigen::Index>(ni));
      for (std::size_t a = 0; a < ni; ++a) {
        const std::size_t i = i0 + a;
        const float* column = tile.data() + static_cast<std::ptrdiff_t>(a * nj);
        for (std::size_t j = std::max(j0, i + 1); j < j0 + nj; ++j) {
          const float s = column[j - j0];
          selections.offer(i, j, s);
          selections.offer(j, i, s);
        }
      }
    }
  }

  selections.finish();
  // Symmetrise: half of each kept similarity goes to the unordered pair,
  // gathered per smaller index.
  struct Half {
    std::uint32_t other;
    float half;
  };
  std::vector<std::size_t> start(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i)
    selections.for_each_kept(i, [&](std::size_t j, float) { ++start[std::min(i, j) + 1]; });
  for (std::size_t i = 0; i < n; ++i) start[i + 1] += start[i];
  std::vector<Half> halves(start[n]);
  {
    std::vector<std::size_t> fill(start.begin(), start.end() - 1);
    for (std::size_t i = 0; i < n; ++i)
      selections.for_each_kept(i, [&](std::size_t j, float similarity) {
        halves[fill[std::min(i, j)]++] = {static_cast<std::uint32_t>(std::max(i, j)), similarity / 2};
      });
  }
  selections = {};
  graph.edges.reserve(halves.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto first = halves.begin() + static_cast<std::ptrdiff_t>(start[i]);
    const auto last = halves.begin() + static_cast<std::ptrdiff_t>(start[i + 1]);
    std::sort(first, last, [](const Half& a, const Half& b) { return a.other < b.other; });
    for (auto it = first; it != last;) {
      float weight = 0.0F;
      const std::uint32_t j = it->other;
      for (; it != last && it->other == j; ++it) weight += it->half;
      graph.edges.push_back({i, j, weight});
    }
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
  if (path == EigenSolverPath::Dense || (path == EigenSolverPath::Auto && uses_dense_solver(graph.n, r)))
    return dense_eigenpairs(graph, r, scale);
  const auto components = connected_components(graph);
  if (components.size() == 1) return connected_eigenpairs(graph, r, scale, path);
  // Zero is an eigenvalue once per component. A cheap factor serves the
  // whole graph at once, with a block wide enough for all of them; the plain
  // operator starts from the components' indicator vectors, which are exact
  // eigenvectors of eigenvalue zero when no weight is negative. Otherwise
  // each component is solved alone.
  if (components.size() < r) {
    const IterativeOperator op = choose_operator(graph, path);
    if (op == IterativeOperator::ShiftInvert)
      return iterative_eigenpairs(graph, r, scale, op, std::max(kBlock, components.size()));
    const bool no_negative = std::none_of(graph.edges.begin(), graph.edges.end(),
                                          [](const GraphEdge& e) { return e.weight < 0.0F; });
    if (no_negative) {
      Eigen::MatrixXd indicators = Eigen::MatrixXd::Zero(static_cast<Eigen::Index>(graph.n),
                                                         static_cast<Eigen::Index>(components.size()));
      for (std::size_t c = 0; c < components.size(); ++c)
        for (std::size_t item : components[c])
          indicators(static_cast<Eigen::Index>(item), static_cast<Eigen::Index>(c)) =
              1.0 / std::sqrt(static_cast<double>(components[c].size()));
      return iterative_eigenpairs(graph, r, scale, op, 1, indicators);
    }
  }
  return component_eigenpairs(graph, components, r, scale, path);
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
