/*
 * Supplies the default entry points, which both end in diarize_with_progress. An engine whose
 * diarize_with_progress forwards to the source variant must override that variant, or the two
 * would call each other without end.
 */
#include "transcribe_core/speaker_diarization.hpp"

namespace pmx::transcribe_core {

SpeakerSegments SpeakerDiarizationEngine::diarize(const AudioBuffer& audio,
                                                  std::span<const TranscribeSegmentRange> speech_ranges) const {
  NoopProgressReporter reporter;
  return diarize_with_progress(audio, speech_ranges, reporter);
}

SpeakerSegments SpeakerDiarizationEngine::diarize_source_with_progress(
    const AudioSource& audio, std::span<const TranscribeSegmentRange> speech_ranges,
    CoreProgressReporter& reporter) const {
  // A source already held as one buffer needs no read.
  if (const AudioBuffer* buffer = audio.whole()) return diarize_with_progress(*buffer, speech_ranges, reporter);
  auto all = audio.read_all();
  if (!all) return std::unexpected(std::move(all.error()));
  return diarize_with_progress(*all, speech_ranges, reporter);
}

}  // namespace pmx::transcribe_core
