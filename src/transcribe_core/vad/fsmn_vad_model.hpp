#pragma once
// The loaded FSMN detector: front end, network and decision parameters, built
// once and shared read-only by the engine and every stream it opens.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_matrix.hpp"
#include "transcribe_core/features/feature_processor.hpp"
#include "transcribe_core/resources.hpp"
#include "transcribe_core/vad/vad_params.hpp"

namespace pmx::transcribe_core {

// One of the network's four memory tensors.
struct VadCache {
  std::vector<float> data;
  std::vector<std::int64_t> shape;
};
using VadCaches = std::array<VadCache, 4>;

// Zeros of shape [1, 128, 19, 1]: the memory of a new stream.
VadCaches initial_vad_caches();

// Scores [batch, frames, classes], row-major.
struct VadScores {
  std::vector<float> data;
  std::size_t batch = 0;
  std::size_t frames = 0;
  std::size_t classes = 0;

  // Frame `f` of batch 0.
  std::span<const float> row(std::size_t f) const { return std::span<const float>(data).subspan(f * classes, classes); }
};

struct VadInference {
  VadScores scores;
  VadCaches caches;
};

// The network call of one block. The ONNX model is the real one; tests wrap
// it to inject failures.
class VadNetwork {
 public:
  virtual ~VadNetwork() = default;
  // The caches are read, not consumed: a failed call leaves the caller's
  // memory intact.
  virtual std::expected<VadInference, std::string> run(FeatureRows block, const VadCaches& caches) const = 0;
};

class FsmnVadModel {
 public:
  // Reads config.yaml and am.mvn and opens the network; the error is the
  // first failure's text.
  static std::expected<std::shared_ptr<const FsmnVadModel>, std::string> load(const VadModelPaths& paths);

  FsmnVadModel(FbankExtractor extractor, FeatureProcessor processor, std::shared_ptr<const VadNetwork> network,
               VadDecisionParams params);

  // Scores one block of rows and returns the network's new memory. Blocks
  // of all streams run one after another on the one session.
  std::expected<VadInference, std::string> run_inference_with_cache(FeatureRows block,
                                                                    const VadCaches& caches) const;

  // The same model over another network (tests inject failures this way).
  std::shared_ptr<const FsmnVadModel> with_network(std::shared_ptr<const VadNetwork> network) const;

  const FbankExtractor& extractor() const { return extractor_; }
  const FeatureProcessor& processor() const { return processor_; }
  const VadDecisionParams& params() const { return params_; }
  const std::shared_ptr<const VadNetwork>& network() const { return network_; }

 private:
  FbankExtractor extractor_;
  FeatureProcessor processor_;
  std::shared_ptr<const VadNetwork> network_;
  VadDecisionParams params_;
};

}  // namespace pmx::transcribe_core
