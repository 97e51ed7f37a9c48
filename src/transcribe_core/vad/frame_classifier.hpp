#pragma once
// Speech or silence for one detector frame, from the network's silence score,
// the frame's loudness and a running noise level. Pure: no model, no network,
// so tests feed score and level sequences directly.
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "transcribe_core/vad/vad_params.hpp"

namespace pmx::transcribe_core {

// Fails when a silence class lies beyond the `classes` score columns.
std::expected<void, std::string> check_silence_classes(std::span<const std::uint64_t> sil_pdf_ids,
                                                       std::size_t classes);

// Sum of the row's scores at the silence classes, in list order. The classes
// must have been checked against the row's length.
float silence_score(std::span<const float> scores, std::span<const std::uint64_t> sil_pdf_ids);

class FrameClassifier {
 public:
  static constexpr float kInitialNoiseLevel = -100.0F;

  explicit FrameClassifier(const VadDecisionParams& params)
      : speech_noise_thres_(params.speech_noise_thres), speech_2_noise_ratio_(params.speech_2_noise_ratio),
        level_floor_db_(params.level_floor_db), snr_floor_db_(params.snr_floor_db),
        noise_frames_(static_cast<float>(params.noise_frame_num)) {}

  // True for silence. Frames the scores call silence teach the noise level.
  bool is_silence(float silence, float level_db);

  float noise_level() const { return noise_level_; }

 private:
  float speech_noise_thres_;
  float speech_2_noise_ratio_;
  float level_floor_db_;
  float snr_floor_db_;
  float noise_frames_;
  float noise_level_ = kInitialNoiseLevel;
};

}  // namespace pmx::transcribe_core
