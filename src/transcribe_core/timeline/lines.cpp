/*
 * Turns timed tokens into segments in three passes that share no state beyond the token span and
 * the ranges found so far. split first skips tokens that may not open a line, then marks forced
 * boundaries with hard_break_before, and hands each stretch between them to split_long, which
 * halves it recursively until it fits or cannot be cut. The resulting index ranges, still in token
 * order, are joined, trimmed and given start and end times. Both kinds of cut go through
 * can_break, so neither divides a word.
 */
#include "transcribe_core/timeline/lines.hpp"

#include <cassert>
#include <limits>
#include <string>
#include <string_view>

#include "transcribe_core/timeline/text_classes.hpp"

namespace pmx::transcribe_core::timeline {

namespace {

bool is_leading_punctuation(char32_t c) {
  switch (c) {
    case U'!': case U',': case U'.': case U':': case U';': case U'?':
    case U'\uFF01': case U'\uFF0C': case U'\uFF1A': case U'\uFF1B': case U'\uFF1F': case U'\u3001': case U'\u3002':
      return true;
    default:
      return false;
  }
}

// The ASCII full stop is absent because it also occurs inside numbers such as 3.5;
// hard_break_before accepts it only with evidence from the next token.
bool is_sentence_end(char32_t c) {
  return c == U'!' || c == U'?' || c == U'\u3002' || c == U'\uFF01' || c == U'\uFF1F';
}

bool is_clause_mark(char32_t c) {
  return c == U',' || c == U':' || c == U';' || c == U'\uFF0C' || c == U'\uFF1A' || c == U'\uFF1B' ||
         c == U'\u3001';
}

bool only_leading_punctuation(std::string_view text) { return all_chars(text, is_leading_punctuation); }

bool starts_with_ascii_digit(std::string_view text) { return !text.empty() && text[0] >= '0' && text[0] <= '9'; }

// Needs i >= 1. A token timed earlier than its predecessor counts as no pause, since the unsigned
// difference would otherwise wrap to a huge one.
std::uint64_t pause_before(std::span<const TimedToken> tokens, std::size_t i) {
  const auto now = tokens[i].time_ms, before = tokens[i - 1].time_ms;
  return now > before ? now - before : 0;
}

bool hard_break_before(std::span<const TimedToken> tokens, std::size_t i) {
  if (!can_break(tokens, i)) return false;
  if (pause_before(tokens, i) >= kHardBreakPauseMs) return true;
  const std::string_view previous = trim_end(tokens[i - 1].text);
  if (previous.empty()) return false;
  if (is_sentence_end(last_char(previous))) return true;
  const std::string_view current = tokens[i].text;
  // A full stop ends the sentence only when the next token opens with a space: "3." then "5" stays
  // together, "end." then " Then" is cut.
  return previous.back() == '.' && !current.empty() && current.front() == ' ';
}

unsigned range_half_width(std::span<const TimedToken> tokens, std::size_t start, std::size_t end) {
  unsigned width = 0;
  for (std::size_t i = start; i < end; ++i) width += half_width(tokens[i].text);
  return width;
}

struct Candidate {
  std::size_t k;
  std::uint64_t pause;
  unsigned distance;  // |2w - W| in half units: twice the distance from the half width
};

// Larger pause, then nearer the middle, then later.
bool better_by_pause(const Candidate& a, const Candidate& best) {
  if (a.pause != best.pause) return a.pause > best.pause;
  if (a.distance != best.distance) return a.distance < best.distance;
  return a.k > best.k;
}

// Comparing against max - b keeps the test itself from overflowing.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

bool can_break(std::span<const TimedToken> tokens, std::size_t i) {
  assert(i >= 1 && i < tokens.size());
  const std::string_view previous = tokens[i - 1].text;
  const std::string_view current = tokens[i].text;
  // A token without a letter or digit stays with the text before it, so closing punctuation is not
  // pushed to the start of the next line.
  if (!contains_alphanumeric(current)) return false;
  // Letter to letter or digit to digit: one word or number, never split.
  return !(!previous.empty() && is_word_char(last_char(previous)) && is_word_char(first_char(current)));
}

// Needs start < end, as the last token is read at end - 1.
void split_long(std::span<const TimedToken> tokens, std::size_t start, std::size_t end,
                std::vector<TokenRange>& ranges) {
  const unsigned width = range_half_width(tokens, start, end);
  // The min gives a span of 0 when the last token is timed before the first, instead of an
  // unsigned wraparound.
  const std::uint64_t span = tokens[end - 1].time_ms - std::min(tokens[start].time_ms, tokens[end - 1].time_ms);
  if ((width <= kMaxLineHalfWidth && span <= kMaxLineSpanMs) || end - start == 1) {
    ranges.emplace_back(start, end);
    return;
  }

  std::optional<Candidate> clause, in_window, anywhere;
  unsigned prefix = 0;
  for (std::size_t k = start + 1; k < end; ++k) {
    prefix += half_width(tokens[k - 1].text);
    if (!can_break(tokens, k)) continue;
    // Doubling avoids halving an odd width. With width 48, a prefix of 12 or 36 gives distance 24
    // and just passes the window test below, so cuts from a quarter to three quarters of the width
    // qualify.
    const unsigned twice = 2 * prefix;
    const Candidate c{k, pause_before(tokens, k), twice > width ? twice - width : width - twice};
    // |w - H| <= H/2, in half units: |2w - W| <= W/2.
    const bool windowed = 2 * c.distance <= width;
    if (windowed) {
      const std::string_view previous = trim_end(tokens[k - 1].text);
      // The strict comparison keeps the earlier of two equally central clause marks, whereas
      // better_by_pause settles its ties for the later one.
      if (!previous.empty() && is_clause_mark(last_char(previous)) && (!clause || c.distance < clause->distance))
        clause = c;
      if (!in_window || better_by_pause(c, *in_window)) in_window = c;
    }
    if (!anywhere || better_by_pause(c, *anywhere)) anywhere = c;
  }

  const std::optional<Candidate>& chosen = clause ? clause : (in_window ? in_window : anywhere);
  if (!chosen) {
    // Nowhere to break: one line whatever its width or span.
    ranges.emplace_back(start, end);
    return;
  }
  // k lies strictly between start and end, so both parts are non-empty and shorter and the
  // recursion ends. Going left first keeps ranges in token order.
  split_long(tokens, start, chosen->k, ranges);
  split_long(tokens, chosen->k, end, ranges);
}

std::vector<TranscribeSegment> split(std::span<const TimedToken> tokens, std::uint64_t end_limit_ms,
                                     std::optional<std::size_t> speaker) {
  // Nothing but white space and punctuation may open the first line, except
  // a decimal point in front of a number.
  std::size_t first = 0;
  for (; first < tokens.size(); ++first) {
    const std::string_view text = tokens[first].text;
    if (trim_start(text) == "." && first + 1 < tokens.size() && starts_with_ascii_digit(tokens[first + 1].text))
      break;
    const std::string_view trimmed = trim(text);
    if (!trimmed.empty() && !only_leading_punctuation(trimmed)) break;
  }
  if (first == tokens.size()) return {};
  const std::span<const TimedToken> kept = tokens.subspan(first);

  // kept is not empty here, so the boundaries rise strictly from 0 to its size and no empty range
  // reaches split_long.
  std::vector<std::size_t> boundaries{0};
  for (std::size_t i = 1; i < kept.size(); ++i)
    if (hard_break_before(kept, i)) boundaries.push_back(i);
  boundaries.push_back(kept.size());

  std::vector<TokenRange> ranges;
  for (std::size_t b = 0; b + 1 < boundaries.size(); ++b) split_long(kept, boundaries[b], boundaries[b + 1], ranges);

  std::vector<TranscribeSegment> lines;
  lines.reserve(ranges.size());
  for (std::size_t r = 0; r < ranges.size(); ++r) {
    const auto [s, e] = ranges[r];
    std::string joined;
    for (std::size_t i = s; i < e; ++i) joined += kept[i].text;
    const std::string text(trim(joined));

    const std::uint64_t start_ms = kept[s].time_ms;
    // The last token has only one time, so the line is held a little past it, but not into the
    // next line: a last token at 5000 gives 6000, cut to 5400 if the next line starts then.
    std::uint64_t end_ms = std::min(saturating_add(kept[e - 1].time_ms, kLineEndAllowanceMs), end_limit_ms);
    if (r + 1 < ranges.size()) end_ms = std::min(end_ms, kept[ranges[r + 1].first].time_ms);
    // A token time past the end limit must not give a line that ends before it starts.
    end_ms = std::max(end_ms, start_ms);
    lines.push_back(TranscribeSegment{speaker, text, text, start_ms, end_ms});
  }
  return lines;
}

}  // namespace pmx::transcribe_core::timeline
