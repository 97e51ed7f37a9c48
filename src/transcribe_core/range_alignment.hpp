#pragma once
// Reconciles the detector's speech ranges with the diarization's speaker
// turns: first the ranges are made disjoint (cut where the speaker changes if
// possible), then every range is split where the speaker changes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transcribe_core/speaker_diarization.hpp"
#include "transcribe_core/types.hpp"

namespace pmx::transcribe_core {

// One piece of a speech range, handed to recognition with its speaker.
struct SpeakerAlignedRange {
  std::optional<std::size_t> speaker;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const SpeakerAlignedRange&) const = default;
};

// As many ranges as given, in the same order; consecutive overlapping ranges
// are cut at one common boundary inside their overlap.
std::vector<TranscribeSegmentRange> partition_overlapping_ranges(std::span<const TranscribeSegmentRange> ranges,
                                                                 std::span<const SpeakerSegment> segments);

// The pieces of every range, range after range, each range's in time order.
std::vector<SpeakerAlignedRange> align_ranges_with_speakers(std::span<const TranscribeSegmentRange> ranges,
                                                            std::span<const SpeakerSegment> segments);

}  // namespace pmx::transcribe_core
