/*
 * Turns transcript segments into labelled lines and measures them. merge_lines trims a segment,
 * works out its speaker label and either appends it to the last line or opens a new one, keeping
 * running Counts beside the text. Labels are put in front at the end, and the finished lines are
 * then held against the input limit. text_size, lines_size and Counts share one formula, so both
 * limits are in the same unit.
 */
#include "ai_content/lines.hpp"
#include "common/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <optional>

#include <fmt/format.h>

#include "history/records.hpp"

namespace pmx::ai_content {
namespace {


// Covers CJK radicals, kana and ideographs, compatibility and full-width forms, and the
// supplementary ideographs. Hangul syllables lie outside, so Korean segments get a space when
// merged.
bool is_cjk(UChar32 c) {
  return (c >= 0x2E80 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFF00 && c <= 0xFFEF) ||
         (c >= 0x20000 && c <= 0x2FFFF);
}

// The text must not be empty: U8_NEXT reads a byte before it looks at the length.
UChar32 first_char(std::string_view s) {
  int32_t i = 0;
  UChar32 c = -1;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

UChar32 last_char(std::string_view s) {
  int32_t i = static_cast<int32_t>(s.size());
  UChar32 c = -1;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, i, c);
  return c;
}

// Characters and ASCII bytes of a text, so a growing line's size is kept
// without scanning it again at every merge.
struct Counts {
  std::size_t chars = 0;
  std::size_t ascii = 0;
  // Three ASCII letters give 3 - 3 / 2 = 2. The raw counts are kept because rounded sizes do not
  // add up: "a" and "b" are 1 each, yet "ab" is 1 as well.
  std::size_t size() const { return chars - ascii / 2; }
};

Counts counts_of(std::string_view text) {
  Counts c;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) ++c.chars;
    if (b < 0x80) ++c.ascii;
  }
  return c;
}

struct Line {
  std::optional<std::string> label;
  std::string text;
  Counts counts;
};

}  // namespace

std::size_t text_size(std::string_view text) {
  std::size_t chars = 0, ascii = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++chars;  // count lead bytes only
    if (c < 0x80) ++ascii;
  }
  return chars - ascii / 2;
}

std::size_t lines_size(const std::vector<std::string>& lines) {
  if (lines.empty()) return 0;
  // A "\n" is one character and one ASCII byte: "ab" and "cd" give 5 of both, so 5 - 5 / 2 = 3.
  std::size_t chars = lines.size() - 1, ascii = lines.size() - 1;  // the separators
  for (const auto& line : lines)
    for (unsigned char c : line) {
      if ((c & 0xC0) != 0x80) ++chars;
      if (c < 0x80) ++ascii;
    }
  return chars - ascii / 2;
}

std::expected<std::vector<std::string>, AiContentError> merge_lines(const history::TranscriptionResult& transcript,
                                                                    std::string_view speaker_label) {
  if (transcript.segments.empty()) return std::unexpected(AiContentError(AiKind::EmptySource));
  std::vector<Line> merged;
  for (const auto& segment : transcript.segments) {
    const std::string_view text = trim_unicode(segment.text);
    if (text.empty()) continue;
    std::optional<std::string> label;
    // A name without a speaker is ignored. Speaker 2 without a name becomes "Speaker 2" when
    // speaker_label is "Speaker".
    if (segment.speaker)
      label = segment.speaker_name ? *segment.speaker_name : fmt::format("{} {}", speaker_label, *segment.speaker);
    const Counts counts = counts_of(text);
    // The size is tested before the append, so a line of 349 still takes a whole further segment,
    // however long, and one of 350 takes none. Two segments without a speaker have equal labels
    // and merge too.
    if (!merged.empty() && merged.back().label == label && merged.back().counts.size() <= kMergeLimit) {
      Line& previous = merged.back();
      // A space is added when neither side of the joint is CJK, and is counted too, so that the
      // counts stay true to the text.
      if (!is_cjk(last_char(previous.text)) && !is_cjk(first_char(text))) {
        previous.text.push_back(' ');
        ++previous.counts.chars;
        ++previous.counts.ascii;
      }
      previous.text.append(text);
      previous.counts.chars += counts.chars;
      previous.counts.ascii += counts.ascii;
    } else {
      merged.push_back({std::move(label), std::string(text), counts});
    }
  }
  if (merged.empty()) return std::unexpected(AiContentError(AiKind::EmptySource));
  std::vector<std::string> lines;
  lines.reserve(merged.size());
  for (auto& line : merged)
    lines.push_back(line.label ? fmt::format("{}: {}", *line.label, line.text) : std::move(line.text));
  // Labels and line breaks count here, though they did not for merging. Exactly 30000 passes.
  if (lines_size(lines) > kInputLimit) return std::unexpected(AiContentError(AiKind::InputTooLong));
  return lines;
}

}  // namespace pmx::ai_content
