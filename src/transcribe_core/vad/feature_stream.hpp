#pragma once
// The detector's incremental front end: pushed samples in, normalised
// low-frame-rate frames and one loudness level per frame out, whatever the
// sizes of the pieces. It keeps only what later frames still need (fewer than
// one frame of samples, the context rows, the levels of unreleased frames).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "transcribe_core/features/fbank_extractor.hpp"
#include "transcribe_core/features/feature_matrix.hpp"
#include "transcribe_core/features/feature_processor.hpp"

namespace pmx::transcribe_core {

struct FeatureChunk {
  FeatureMatrix features;     // one normalised row per released frame
  std::uint64_t start = 0;    // number of the first released frame
  std::uint64_t end = 0;      // number after the last one
  std::vector<float> levels;  // dB, one per released frame
};

class FeatureStream {
 public:
  // A running stream releases frames only in whole multiples of this, so
  // every network block but the last of the closing call is full.
  static constexpr std::size_t kReleaseQuantum = 20;

  // `final` is true only for the closing call.
  FeatureChunk push(const FbankExtractor& extractor, const FeatureProcessor& processor,
                    std::span<const float> samples, bool final);

  // 20·log10(rms + 1e-10) of the raw samples of one frame.
  static float frame_level(std::span<const float> frame);

  // What the stream holds, to show that it stays bounded.
  std::size_t held_samples() const { return pending_.size(); }
  std::size_t held_rows() const { return n_mels_ == 0 ? 0 : rows_.size() / n_mels_; }
  std::size_t held_levels() const { return levels_.size(); }
  std::uint64_t computed() const { return computed_; }
  std::uint64_t released() const { return released_; }

 private:
  std::vector<float> pending_;
  std::vector<float> rows_;  // filter-bank rows from first_row_ on, row after row
  std::size_t n_mels_ = 0;
  std::uint64_t first_row_ = 0;
  std::deque<float> levels_;  // levels of filter-bank frames from first_level_ on
  std::uint64_t first_level_ = 0;
  std::uint64_t computed_ = 0;
  std::uint64_t released_ = 0;
};

}  // namespace pmx::transcribe_core
