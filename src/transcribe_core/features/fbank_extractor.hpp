#pragma once
// Kaldi-style log mel filter-bank features: 25 ms frames every 10 ms, each
// frame prepared by itself (16-bit scale unless told otherwise, own mean
// removed, pre-emphasis), power spectrum through triangular mel filters,
// natural log floored at the single-precision epsilon.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/features/feature_matrix.hpp"

namespace pmx::transcribe_core {

enum class FbankWindowType { Hamming = 0, Povey = 1 };
std::string_view window_name(FbankWindowType type);

// One triangular filter, stored from its first to its last non-zero bin.
struct MelFilterBank {
  std::size_t start = 0;
  std::vector<float> weights;
};

// Draws one standard normal number. Empty: the calling thread's own generator.
using NormalSource = std::function<double()>;

class FbankExtractor {
 public:
  static FbankExtractor with_dither_and_window(float sample_rate, std::size_t n_mels, float dither,
                                               FbankWindowType window, NormalSource normal = {});
  // The same extractor on samples multiplied by `scale` instead of 32768
  // (16-bit units): 1 computes on the samples as they are, in [-1, 1], as
  // the speaker model was trained. The dither is in the scaled units.
  FbankExtractor with_sample_scale(float scale) &&;

  // The features of `samples`; fails below one frame.
  std::expected<FeatureMatrix, std::string> compute_owned(std::vector<float> samples) const;
  // The same features; 0 rows below one frame (the detector's stream).
  FeatureMatrix compute_frames(std::span<const float> samples) const;

  // Adds N(0, dither^2) noise to every value.
  static void add_dither_gaussian(std::span<float> values, float dither, const NormalSource& normal = {});

  std::size_t frame_len() const { return frame_len_; }
  std::size_t frame_shift() const { return frame_shift_; }
  std::size_t fft_size() const { return fft_size_; }
  std::size_t n_mels() const { return mel_banks_.size(); }
  float dither() const { return dither_; }
  float sample_scale() const { return sample_scale_; }
  const std::vector<MelFilterBank>& mel_banks() const { return mel_banks_; }
  const std::vector<float>& window() const { return window_; }
  // Frames that `samples` samples give.
  std::size_t frame_count(std::size_t samples) const;

  struct FftPlan;

 private:
  class Workspace;
  FbankExtractor() = default;
  // Prepares the frame at `src` into `frame` (`scaled`: frame_len scratch).
  void prepare_frame(const float* src, float* scaled, float* frame) const;
  FeatureMatrix frame_features(std::span<const float> samples) const;
  // Features of up to kBatch prepared frames, appended to `out` row after row
  // (callers reserve it, so the whole array is never zero-filled first).
  void batch_features(Workspace& ws, const float* const* frames, std::size_t count, std::vector<float>& out) const;

  std::vector<MelFilterBank> mel_banks_;
  std::vector<float> window_;
  std::shared_ptr<const FftPlan> fft_plan_;
  std::size_t frame_len_ = 0;
  std::size_t frame_shift_ = 0;
  std::size_t fft_size_ = 1;
  float dither_ = 0.0F;
  float sample_scale_ = 32768.0F;
  float preemph_coeff_ = 0.97F;
  bool remove_dc_offset_ = true;
  NormalSource normal_;
};

}  // namespace pmx::transcribe_core
