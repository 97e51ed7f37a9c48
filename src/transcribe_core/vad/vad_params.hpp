#pragma once
// The fixed decision parameters of the FSMN detector, with the values a model
// directory may override (silence classes, threshold, noise weight).
#include <cstdint>
#include <vector>

namespace pmx::transcribe_core {

struct VadDecisionParams {
  // Output classes whose scores add up to the silence probability.
  std::vector<std::uint64_t> sil_pdf_ids{0};
  float speech_noise_thres = 0.6F;
  float speech_2_noise_ratio = 1.0F;
  std::uint64_t noise_frame_num = 100;  // frames the noise level averages over
  std::uint32_t frame_ms = 10;
  std::uint32_t window_ms = 200;
  std::uint32_t sil_to_speech_ms = 150;
  std::uint32_t speech_to_sil_ms = 150;
  float level_floor_db = -100.0F;
  float snr_floor_db = -100.0F;
};

// End-of-speech silences: 700 ms, or 500 ms once a range holds 10 s of speech.
inline constexpr std::uint32_t kVadEndSilenceMs = 700;
inline constexpr std::uint32_t kVadLongSpeechMs = 10000;
inline constexpr std::uint32_t kVadLongEndSilenceMs = 500;

}  // namespace pmx::transcribe_core
