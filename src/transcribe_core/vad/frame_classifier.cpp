/*
 * Judges a frame as silence or speech from its summed silence score and its level, once
 * check_silence_classes has made the score indexes valid, and learns a running noise level from
 * the frames scored as silence.
 */
#include "transcribe_core/vad/frame_classifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

namespace pmx::transcribe_core {

std::expected<void, std::string> check_silence_classes(std::span<const std::uint64_t> sil_pdf_ids,
                                                       std::size_t classes) {
  // A configuration that names a class the network does not produce would
  // otherwise read past the scores.
  for (const std::uint64_t id : sil_pdf_ids) {
    if (id >= classes)
      return std::unexpected(fmt::format("VAD 静音类别 {} 超出 logits 类别数 {}", id, classes));
  }
  return {};
}

float silence_score(std::span<const float> scores, std::span<const std::uint64_t> sil_pdf_ids) {
  float sum = 0.0F;
  for (const std::uint64_t id : sil_pdf_ids) sum += scores[id];
  return sum;
}

bool FrameClassifier::is_silence(float silence, float level_db) {
  // Frames below the floor return before the noise update, so they do not pull the running level
  // down.
  if (level_db < level_floor_db_) return true;
  const float noise_prob = std::exp(std::log(silence + 1e-10F) * speech_2_noise_ratio_);
  const float speech_prob = std::exp(std::log(1.0F - silence + 1e-10F));
  // With the default threshold 0.6 and ratio 1, a silence score of 0.1 passes as speech (0.9 >=
  // 0.7) and 0.3 does not (0.7 < 0.9).
  if (speech_prob >= noise_prob + speech_noise_thres_) {
    return level_db - noise_level_ < snr_floor_db_;
  }
  // A level still near the initial -100 means nothing has been learned, so the first noise frame
  // sets it outright.
  if (noise_level_ < -99.9F) {
    noise_level_ = level_db;
  } else {
    // Running average over noise_frames_: with 100 frames, level -50 moves a noise level of -60 to
    // -59.9.
    noise_level_ = (level_db + noise_level_ * (noise_frames_ - 1.0F)) / noise_frames_;
  }
  return true;
}

}  // namespace pmx::transcribe_core
