#pragma once
// Published model files and the real recording (tests/transcribe_core/
// real-models/, with their provenance); the large ones are kept compressed
// there and unpacked into the build tree.
#include <filesystem>
#include <vector>

#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::test {

inline std::filesystem::path real_models_dir() { return PMX_REAL_MODELS_DIR; }
inline std::filesystem::path real_data_dir() { return PMX_REAL_DATA_DIR; }

// The real 70 s Mandarin recording, 16 kHz mono.
inline const transcribe_core::AudioBuffer& real_recording() {
  static const transcribe_core::AudioBuffer audio = read_wav(real_data_dir() / "speech_zh_70s.wav");
  return audio;
}

// The real recording with one second of digital silence after its first ten
// seconds: the input of the reference features (features/fbank_reference.py).
inline std::vector<float> real_recording_with_silence() {
  const auto& samples = real_recording().samples();
  constexpr std::size_t kAt = 10 * 16000;
  std::vector<float> out(samples.begin(), samples.begin() + kAt);
  out.insert(out.end(), 16000, 0.0F);
  out.insert(out.end(), samples.begin() + kAt, samples.end());
  return out;
}

}  // namespace pmx::test
