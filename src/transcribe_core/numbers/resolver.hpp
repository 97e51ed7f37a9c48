#pragma once

#include <span>
#include <vector>

#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

// Drops candidates touching a protected range, then accepts greedily by
// priority, length and position; returns the accepted ones sorted by start.
std::vector<Candidate> resolve_overlaps(std::vector<Candidate> candidates,
                                        std::span<const ProtectedRange> protected_ranges);

}  // namespace pmx::transcribe_core::numbers
