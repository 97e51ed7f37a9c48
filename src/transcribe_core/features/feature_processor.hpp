#pragma once
// Low frame rate stacking (lfr_m neighbouring frames every lfr_n frames)
// followed by the per-column shift and scale of the model's am.mvn.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/features/feature_matrix.hpp"

namespace pmx::transcribe_core {

// The numbers between the first '[' and the last ']' of a line.
std::expected<std::vector<float>, std::string> parse_kaldi_vector(std::string_view line);

// Half-open range of output frames.
struct FrameRange {
  std::size_t start = 0;
  std::size_t end = 0;
};

class FeatureProcessor {
 public:
  static std::expected<FeatureProcessor, std::string> create(const std::filesystem::path& cmvn_path,
                                                             std::size_t lfr_m, std::size_t lfr_n);
  // For tests and callers that already hold the vectors.
  FeatureProcessor(std::vector<float> mean, std::vector<float> var, std::size_t lfr_m, std::size_t lfr_n);

  // ceil(input_frames / lfr_n)
  std::size_t output_frames(std::size_t input_frames) const;
  // Input rows [first, last) that output frames `range` of `input_frames` need.
  FrameRange needed_input(std::size_t input_frames, FrameRange range) const;

  FeatureMatrix process(FeatureMatrix features) const;
  // `rows` must be exactly the input rows given by needed_input().
  FeatureMatrix process_range(FeatureRows rows, std::size_t input_frames, FrameRange frames) const;

  const std::vector<float>& mean() const { return mean_; }
  const std::vector<float>& var() const { return var_; }
  std::size_t lfr_m() const { return lfr_m_; }
  std::size_t lfr_n() const { return lfr_n_; }

 private:
  std::vector<float> mean_;
  std::vector<float> var_;
  std::size_t lfr_m_ = 1;
  std::size_t lfr_n_ = 1;
};

}  // namespace pmx::transcribe_core
