/*
 * Classifies, trims and measures UTF-8 text one code point at a time, using ICU for decoding and
 * character properties. Everything rests on decode_at, which reads a character and moves a byte
 * offset past it; for_each_char repeats it forwards, and last_start finds where to apply it at the
 * end of a text. The functions keep no state, and the trimming ones return views into the caller's
 * bytes, which must outlive them.
 */
#include "transcribe_core/timeline/text_classes.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

namespace pmx::transcribe_core::timeline {

namespace {

char32_t decode_at(std::string_view text, std::int32_t& at) {
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(text.data()), at, static_cast<std::int32_t>(text.size()), c);
  // ICU reports malformed bytes as a negative value; mapping them to the replacement character
  // lets scans carry on past them.
  return c < 0 ? U'\uFFFD' : static_cast<char32_t>(c);
}

// Offset where the last character starts.
std::int32_t last_start(std::string_view text) {
  // Callers rule out empty text first, since there must be a byte to step back over.
  auto at = static_cast<std::int32_t>(text.size());
  UChar32 c = 0;
  U8_PREV(reinterpret_cast<const std::uint8_t*>(text.data()), 0, at, c);
  (void)c;
  return at;
}

// Stops early as soon as f returns false.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  for (std::int32_t at = 0; at < static_cast<std::int32_t>(text.size());) {
    if (!f(decode_at(text, at))) return;
  }
}

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

}  // namespace

bool is_alphanumeric(char32_t c) {
  const auto u = static_cast<UChar32>(c);
  // Ideographs and kana are alphabetic too, so Chinese or Japanese tokens count as content.
  if (u_hasBinaryProperty(u, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_wide(char32_t c) {
  return in(c, 0x1100, 0x11FF) || in(c, 0x2E80, 0x9FFF) || in(c, 0xAC00, 0xD7AF) || in(c, 0xF900, 0xFAFF) ||
         in(c, 0xFF00, 0xFF60) || in(c, 0xFFE0, 0xFFE6);
}

bool is_hangul(char32_t c) { return in(c, 0x1100, 0x11FF) || in(c, 0x3130, 0x318F) || in(c, 0xAC00, 0xD7AF); }

bool contains_alphanumeric(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](char32_t c) {
    found = is_alphanumeric(c);
    return !found;
  });
  return found;
}

// Empty text yields true.
bool all_chars(std::string_view text, bool (*predicate)(char32_t)) {
  bool all = true;
  for_each_char(text, [&](char32_t c) {
    all = predicate(c);
    return all;
  });
  return all;
}

char32_t first_char(std::string_view text) {
  if (text.empty()) return 0;
  std::int32_t at = 0;
  return decode_at(text, at);
}

char32_t last_char(std::string_view text) {
  if (text.empty()) return 0;
  std::int32_t at = last_start(text);
  return decode_at(text, at);
}

std::string_view trim_start(std::string_view text) {
  while (!text.empty()) {
    std::int32_t at = 0;
    if (!is_white_space(decode_at(text, at))) break;
    text.remove_prefix(static_cast<std::size_t>(at));
  }
  return text;
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    std::int32_t at = last_start(text);
    // Saved because decode_at moves at forward again. For "a" plus U+3000, 4 bytes, start is 1 and
    // 3 bytes are dropped.
    const auto start = static_cast<std::size_t>(at);
    if (!is_white_space(decode_at(text, at))) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// Measured in half columns: U+4E2D followed by "a" gives 3.
unsigned half_width(std::string_view text) {
  unsigned width = 0;
  for_each_char(text, [&](char32_t c) {
    width += is_wide(c) ? 2 : 1;
    return true;
  });
  return width;
}

}  // namespace pmx::transcribe_core::timeline
