#pragma once
// The numeric-fragment guard: a candidate may replace a whole numeral run or
// none of it, never half of one (二十 inside 二十三).

#include <span>
#include <vector>

#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

struct ByteRange {
  std::size_t start = 0;
  std::size_t end = 0;
  bool operator==(const ByteRange&) const = default;
};

// Maximal numeral runs (with their date and clock words), in text order, disjoint.
std::vector<ByteRange> find_numeric_fragments(std::span<const CharToken> tokens);

// True when the candidate overlaps a fragment without covering it whole.
bool cuts_fragment(const Candidate& candidate, std::span<const ByteRange> fragments);

}  // namespace pmx::transcribe_core::numbers
