#pragma once
// Spectral stage of speaker clustering: a sparse nearest-neighbour graph of
// the window embeddings, the smallest eigenpairs of its Laplacian, the
// speaker count from the largest eigengap, and k-means on the spectral rows.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include <Eigen/Core>

#include "transcribe_core/speaker_diarization/config.hpp"

namespace pmx::transcribe_core {

struct Neighbor {
  std::size_t index = 0;
  float similarity = 0.0F;
};

struct GraphEdge {
  std::size_t i = 0;  // i < j
  std::size_t j = 0;
  float weight = 0.0F;
  bool operator==(const GraphEdge&) const = default;
};

struct SimilarityGraph {
  std::vector<GraphEdge> edges;  // sorted by i, then j
  std::vector<double> degrees;   // sum of |weight| per item
  std::size_t n = 0;
};

struct LaplacianEigenpairs {
  std::vector<float> values;  // ascending
  std::vector<std::vector<float>> rows;  // rows[i][j] = component i of eigenvector j
};

// Which solver smallest_laplacian_eigenpairs uses. Auto picks dense or
// iterative by size; Iterative picks shift-invert or the preconditioned block
// iteration on the plain Laplacian by the fill of the factor; the last three
// force one iterative operator (Preconditioned falls back to Lanczos when the
// graph is too small for its block).
enum class EigenSolverPath { Auto, Dense, Iterative, ShiftInvert, Lanczos, Preconditioned };

// The embeddings as columns, zero-padded to the longest, so that a column dot
// product is the common-prefix dot product.
template <class Scalar>
Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic> embedding_columns(std::span<const WindowEmbedding> windows) {
  using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
  std::size_t dim = 0;
  for (const auto& w : windows) dim = std::max(dim, w.embedding.size());
  Matrix columns = Matrix::Zero(static_cast<Eigen::Index>(dim), static_cast<Eigen::Index>(windows.size()));
  for (std::size_t i = 0; i < windows.size(); ++i)
    for (std::size_t d = 0; d < windows[i].embedding.size(); ++d)
      columns(static_cast<Eigen::Index>(d), static_cast<Eigen::Index>(i)) = static_cast<Scalar>(windows[i].embedding[d]);
  return columns;
}

// Neighbours kept per item (itself excluded).
std::size_t neighbour_count(std::size_t n);

SimilarityGraph build_similarity_graph(std::span<const WindowEmbedding> windows);

std::optional<LaplacianEigenpairs> smallest_laplacian_eigenpairs(const SimilarityGraph& graph, std::size_t r,
                                                                 EigenSolverPath path = EigenSolverPath::Auto);

// Whether the iterative path would be taken for n items and r eigenpairs.
bool uses_dense_solver(std::size_t n, std::size_t r);

// k from the largest gap among the first kmax + 1 eigenvalues (1 when kmax < 2).
std::size_t eigengap_speaker_count(std::span<const float> eigenvalues, std::size_t max_speakers);

// Columns orthonormal within 1e-10.
bool is_orthonormal(const Eigen::MatrixXd& basis);

std::vector<std::size_t> kmeans_labels(const std::vector<std::vector<float>>& rows, std::size_t k);

std::optional<std::vector<std::size_t>> spectral_cluster_labels(std::span<const WindowEmbedding> windows,
                                                                const CampPlusDiarizationConfig& config);

}  // namespace pmx::transcribe_core
