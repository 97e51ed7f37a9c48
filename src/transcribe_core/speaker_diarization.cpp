#include "transcribe_core/speaker_diarization.hpp"

namespace pmx::transcribe_core {

SpeakerSegments SpeakerDiarizationEngine::diarize(const AudioBuffer& audio,
                                                  std::span<const TranscribeSegmentRange> speech_ranges) const {
  NoopProgressReporter reporter;
  return diarize_with_progress(audio, speech_ranges, reporter);
}

}  // namespace pmx::transcribe_core
