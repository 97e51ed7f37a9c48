/*
 * Works out where speaker borders may move and where they end up. Borders close enough to affect
 * each other share one time region, a region is sampled at even steps, and dynamic programming
 * over per-probe scores picks the new borders. No state is kept between calls.
 */
#include "transcribe_core/speaker_diarization/refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace pmx::transcribe_core {

std::vector<BoundaryGroup> boundary_groups(std::span<const SpeakerSegment> segments, std::uint64_t radius_ms) {
  std::vector<BoundaryGroup> groups;
  if (segments.size() < 2) return groups;
  for (std::size_t j = 0; j + 1 < segments.size(); ++j) {
    const auto& left = segments[j];
    const auto& right = segments[j + 1];
    if (left.end_ms != right.start_ms || left.speaker == right.speaker) continue;
    const std::uint64_t c = left.end_ms;
    const std::uint64_t region_start = std::max(c > radius_ms ? c - radius_ms : 0, left.start_ms);
    const std::uint64_t reach =
        c > std::numeric_limits<std::uint64_t>::max() - radius_ms ? std::numeric_limits<std::uint64_t>::max()
                                                                  : c + radius_ms;
    const std::uint64_t region_end = std::min(reach, right.end_ms);
    // The group grows only if this border directly follows its last one and the regions touch.
    // With radius 1000, segments 0-5000, 5000-6500 and 6500-9000 give regions 4000-6000 and
    // 5500-7500, hence one group over 4000-7500.
    if (!groups.empty() && groups.back().first + groups.back().count == j &&
        groups.back().region_end >= region_start) {
      ++groups.back().count;
      groups.back().region_end = region_end;
    } else {
      groups.push_back({j, 1, region_start, region_end});
    }
  }
  return groups;
}

std::vector<std::uint64_t> probe_centers(std::uint64_t start_ms, std::uint64_t end_ms, std::uint64_t step_ms) {
  std::vector<std::uint64_t> centers;
  if (end_ms < start_ms || step_ms == 0) return centers;
  for (std::uint64_t t = start_ms;; t += step_ms) {
    centers.push_back(t);
    // Comparing the remaining distance keeps t from passing end_ms or overflowing; 0 to 250 by 100
    // yields 0, 100, 200.
    if (end_ms - t < step_ms) break;
  }
  return centers;
}

std::optional<std::vector<std::size_t>> assign_cuts(const std::vector<std::vector<float>>& scores) {
  const std::size_t p_count = scores.size();
  if (p_count == 0) return std::nullopt;
  const std::size_t k_count = scores[0].size();
  if (k_count <= 1 || p_count < k_count) return std::nullopt;
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  // value[p][k] is the best total for probes 0..p with probe p in segment k; minus infinity marks
  // unreachable states, such as k > p.
  std::vector<std::vector<float>> value(p_count, std::vector<float>(k_count, kNegInf));
  std::vector<std::vector<bool>> moved(p_count, std::vector<bool>(k_count, false));
  value[0][0] = scores[0][0];
  for (std::size_t p = 1; p < p_count; ++p) {
    const float before = value[p - 1][0];
    value[p][0] = (std::isnan(before) ? kNegInf : std::max(before, kNegInf)) + scores[p][0];
    for (std::size_t k = 1; k < k_count; ++k) {
      const float move = value[p - 1][k - 1];
      const float stay = value[p - 1][k];
      // A tie stays, which puts the cut at the earlier probe.
      const bool take_move = move > stay;
      moved[p][k] = take_move;
      value[p][k] = (take_move || std::isnan(stay) ? move : stay) + scores[p][k];
    }
  }
  std::vector<std::size_t> cuts(k_count - 1, 0);
  std::size_t k = k_count - 1;
  for (std::size_t p = p_count - 1; p >= 1; --p) {
    if (k > 0 && moved[p][k]) {
      // This is the first probe of segment k: rows {3,0}, {1,2}, {0,4} give cuts {1}, total 9.
      cuts[k - 1] = p;
      --k;
    }
  }
  return cuts;
}

}  // namespace pmx::transcribe_core
