#pragma once
// Pure steps of speaker boundary refinement: which boundaries are refined
// together, where the probes lie, and the monotone assignment of probes to
// the segments of a group.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "transcribe_core/speaker_diarization.hpp"

namespace pmx::transcribe_core {

struct BoundaryGroup {
  std::size_t first = 0;  // segment before the group's first boundary
  std::size_t count = 0;  // boundaries; the group spans segments first..first+count
  std::uint64_t region_start = 0;
  std::uint64_t region_end = 0;
  bool operator==(const BoundaryGroup&) const = default;
};

std::vector<BoundaryGroup> boundary_groups(std::span<const SpeakerSegment> segments, std::uint64_t radius_ms);

// start, start + step, ... up to end inclusive; empty when end < start. step > 0.
std::vector<std::uint64_t> probe_centers(std::uint64_t start_ms, std::uint64_t end_ms, std::uint64_t step_ms);

// For P probes scored against K segments (rows of at least K values, K taken
// from the first row): the K - 1 probe indices where the best monotone
// assignment moves to the next segment, or nothing when K <= 1 or P < K.
std::optional<std::vector<std::size_t>> assign_cuts(const std::vector<std::vector<float>>& scores);

}  // namespace pmx::transcribe_core
