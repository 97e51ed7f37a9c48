/*
 * Finds the stretches of text that must be replaced whole or left alone, then tests candidates
 * against them. find_numeric_fragments walks the tokens and emits byte ranges; cuts_fragment
 * binary-searches those ranges, so it depends on their being sorted and disjoint.
 */
#include "transcribe_core/numbers/guard.hpp"

#include <algorithm>

#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

namespace {

using namespace vocab;

bool is_fragment_numeral(char32_t c) { return in(kFragmentNumerals, c); }

// 星期三, 礼拜二, 周五: the numeral names a weekday, not a quantity.
bool is_weekday_numeral(std::span<const CharToken> tokens, std::size_t i) {
  if (!in(kWeekdayNumerals, tokens[i].ch) || i == 0) return false;
  if (tokens[i - 1].ch == kZhou) return true;
  if (i < 2) return false;
  const char32_t a = tokens[i - 2].ch;
  const char32_t b = tokens[i - 1].ch;
  return (a == U'礼' && b == U'拜') || (a == U'星' && b == U'期');
}

}  // namespace

// Grows a run from each numeral that is not a weekday name. The weekday test applies only where a
// run would start, not to numerals met inside one.
std::vector<ByteRange> find_numeric_fragments(std::span<const CharToken> tokens) {
  std::vector<ByteRange> fragments;
  const std::size_t n = tokens.size();
  std::size_t i = 0;
  while (i < n) {
    if (!is_fragment_numeral(tokens[i].ch) || is_weekday_numeral(tokens, i)) {
      ++i;
      continue;
    }
    // Both flags belong to the current run: they record a date or clock word already seen, which
    // decides whether later, ambiguous characters still belong to it.
    bool date = false;
    bool clock = false;
    std::size_t j = i;
    for (; j < n; ++j) {
      const char32_t c = tokens[j].ch;
      const char32_t next = j + 1 < n ? tokens[j + 1].ch : 0;
      bool take = false;
      if (is_fragment_numeral(c) || c == kZhi || c == kBan) {
        take = true;
      } else if (c == kShi || c == kDian) {
        clock = true;
        take = true;
      } else if (c == kNian) {
        date = true;
        take = is_fragment_numeral(next);
      } else if (c == kYue) {
        // The old value of date is read before it is set, so this character joins a run without a
        // numeral after it only if a date word came earlier.
        take = date || is_fragment_numeral(next);
        date = true;
      } else if (c == kHao || c == kRi) {
        take = date;
      } else if (c == kFen) {
        // Taken either as part of a fraction, when kZhi follows, or as minutes once a clock word
        // has appeared.
        take = next == kZhi || clock;
      } else if (c == kMiao) {
        take = clock;
      }
      if (!take) break;
    }
    if (j > i) fragments.push_back({tokens[i].start, tokens[j - 1].end});
    i = std::max(j, i + 1);
  }
  return fragments;
}

// Ranges are half-open, so merely touching a fragment's edge is no overlap. With three-byte
// characters, 二十 at [0, 6) against 二十三 at [0, 9) is a cut because 9 > 6, while a candidate
// covering [0, 9) passes.
bool cuts_fragment(const Candidate& candidate, std::span<const ByteRange> fragments) {
  // First fragment ending after the candidate's start; fragments starting before its end.
  const auto first = std::partition_point(fragments.begin(), fragments.end(),
                                          [&](const ByteRange& f) { return f.end <= candidate.start; });
  const auto past_last = std::partition_point(fragments.begin(), fragments.end(),
                                              [&](const ByteRange& f) { return f.start < candidate.end; });
  if (first >= past_last) return false;  // touches no fragment
  // Only the outermost overlapped fragments can stick out of the candidate; those between them lie
  // wholly inside it.
  return first->start < candidate.start || std::prev(past_last)->end > candidate.end;
}

}  // namespace pmx::transcribe_core::numbers
