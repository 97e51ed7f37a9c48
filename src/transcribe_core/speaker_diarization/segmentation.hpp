/*
 * Declares the steps on either side of embedding and clustering: the second takes windows that
 * already have embeddings and labels.
 */
#pragma once
// Speech ranges to embedding windows, and labelled windows to speaker segments.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "transcribe_core/speaker_diarization.hpp"
#include "transcribe_core/speaker_diarization/config.hpp"
#include "transcribe_core/types.hpp"

namespace pmx::transcribe_core {

// Ranges may overlap or arrive unsorted; windows come back in time order, within 0..duration_ms.
std::vector<DiarizationWindow> make_windows_from_speech_ranges(std::uint64_t duration_ms,
                                                               std::span<const TranscribeSegmentRange> speech_ranges,
                                                               const CampPlusDiarizationConfig& config);

// Expects items in time order, labels[i] belonging to items[i]; surplus entries of the longer span
// are ignored.
std::vector<SpeakerSegment> labels_to_segments(std::span<const WindowEmbedding> items,
                                               std::span<const std::size_t> labels, std::uint64_t gap_ms);

}  // namespace pmx::transcribe_core
