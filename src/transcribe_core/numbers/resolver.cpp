/*
 * Chooses which of the competing candidates survive. Those overlapping a protected range go first,
 * the rest are ranked, and each is accepted unless it clashes with one accepted before it. Both
 * the protection test and the clash test have a plain scan for small inputs and a sorted lookup
 * for large ones, and the two ways must give the same answer.
 */
#include "transcribe_core/numbers/resolver.hpp"

#include <algorithm>
#include <iterator>
#include <set>

namespace pmx::transcribe_core::numbers {

namespace {

// Beyond these sizes the linear scans give way to sorted structures.
constexpr std::size_t kLinearProtectedLimit = 8;
constexpr std::size_t kLinearAcceptedLimit = 16;

// Ranges are half-open: [0,3) and [3,5) only touch and do not overlap. An empty range overlaps one
// that strictly contains its offset, so [3,3) clashes with [2,5) but not with [3,5).
bool overlaps(std::size_t a_start, std::size_t a_end, std::size_t b_start, std::size_t b_end) {
  return a_start < b_end && b_start < a_end;
}

void drop_protected(std::vector<Candidate>& candidates, std::span<const ProtectedRange> ranges) {
  if (ranges.empty()) return;
  if (ranges.size() <= kLinearProtectedLimit) {
    std::erase_if(candidates, [&](const Candidate& c) {
      return std::any_of(ranges.begin(), ranges.end(),
                         [&](const ProtectedRange& r) { return overlaps(r.start, r.end, c.start, c.end); });
    });
    return;
  }
  // Sorted by start, each with the largest end up to it: the ranges starting
  // before a candidate's end overlap it exactly when that running end passes its start.
  std::vector<std::pair<std::size_t, std::size_t>> sorted;  // (start, running max end)
  sorted.reserve(ranges.size());
  for (const auto& r : ranges) sorted.emplace_back(r.start, r.end);
  std::sort(sorted.begin(), sorted.end());
  std::size_t running = 0;
  for (auto& [start, end] : sorted) {
    // A long early range must stay visible behind later short ones: [0,10) and [2,3) become (0,10)
    // and (2,10), so a candidate [5,6) is still dropped although the last range before it ends at
    // 3.
    running = std::max(running, end);
    end = running;
  }
  std::erase_if(candidates, [&](const Candidate& c) {
    const auto past = std::partition_point(sorted.begin(), sorted.end(),
                                           [&](const auto& r) { return r.first < c.end; });
    return past != sorted.begin() && std::prev(past)->second > c.start;
  });
}

}  // namespace

std::vector<Candidate> resolve_overlaps(std::vector<Candidate> candidates,
                                        std::span<const ProtectedRange> protected_ranges) {
  drop_protected(candidates, protected_ranges);

  // A higher priority wins even over a longer range; full ties keep their input order because the
  // sort is stable.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.priority != b.priority) return a.priority > b.priority;
    const std::size_t la = a.end - a.start;
    const std::size_t lb = b.end - b.start;
    if (la != lb) return la > lb;
    return a.start < b.start;
  });

  std::vector<Candidate> accepted;
  // A single empty candidate sends the whole list to the linear scan, as the neighbour lookup
  // relies on non-empty ranges.
  const bool all_non_empty =
      std::all_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.start < c.end; });
  if (candidates.size() > kLinearAcceptedLimit && all_non_empty) {
    // Accepted ranges are disjoint and non-empty, so only the neighbours by
    // start can overlap a new one.
    std::set<std::pair<std::size_t, std::size_t>> taken;
    for (auto& c : candidates) {
      // The maximal second key skips past a range with the same start, so such a range is found by
      // the step back to before.
      auto after = taken.upper_bound({c.start, static_cast<std::size_t>(-1)});
      bool clash = after != taken.end() && overlaps(after->first, after->second, c.start, c.end);
      if (!clash && after != taken.begin()) {
        const auto before = std::prev(after);
        clash = overlaps(before->first, before->second, c.start, c.end);
      }
      if (clash) continue;
      taken.emplace(c.start, c.end);
      accepted.push_back(std::move(c));
    }
  } else {
    for (auto& c : candidates) {
      const bool clash = std::any_of(accepted.begin(), accepted.end(), [&](const Candidate& a) {
        return overlaps(a.start, a.end, c.start, c.end);
      });
      if (!clash) accepted.push_back(std::move(c));
    }
  }

  // Acceptance ran in rank order, while apply_replacements expects order by start.
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const Candidate& a, const Candidate& b) { return a.start < b.start; });
  return accepted;
}

}  // namespace pmx::transcribe_core::numbers
