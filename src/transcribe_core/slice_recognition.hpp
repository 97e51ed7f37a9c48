#pragma once
// Helpers of slice recognition: cutting a slice to the engine's input limit,
// choosing a speaker by overlap, and dropping segments without any letter or
// digit. Transcriber::recognize_slice (transcriber.hpp) puts them together.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "transcribe_core/audio/audio.hpp"
#include "transcribe_core/error.hpp"
#include "transcribe_core/speaker_diarization.hpp"
#include "transcribe_core/types.hpp"

namespace pmx::transcribe_core {

// A part of a slice that the engine takes in one call, with its time span.
struct AsrPiece {
  AudioBuffer audio;
  TranscribeSegmentRange range;
};

// Near-equal pieces cut on whole milliseconds, none above `limit` samples;
// the last one ends exactly at range.end_ms. No limit, or a slice within it:
// the slice itself.
std::expected<std::vector<AsrPiece>, TranscribeCoreError> split_asr_audio(AudioBuffer audio,
                                                                          const TranscribeSegmentRange& range,
                                                                          std::optional<std::size_t> limit);

// The speaker of the segment overlapping the range most; ties go to the
// later segment; none without a positive overlap.
std::optional<std::size_t> speaker_by_overlap(std::span<const SpeakerSegment> segments,
                                              const TranscribeSegmentRange& range);

// Keeps, in order, the segments whose text holds a letter or a digit.
std::vector<TranscribeSegment> keep_segments_with_text(std::vector<TranscribeSegment> segments);

}  // namespace pmx::transcribe_core
