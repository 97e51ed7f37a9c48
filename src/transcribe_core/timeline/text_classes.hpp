#pragma once
// Character classes of recognised text, on UTF-8 strings: what counts as a
// letter or digit, as wide on screen, as white space.
#include <string>
#include <string_view>

namespace pmx::transcribe_core::timeline {

// Unicode Alphabetic, or a numeric general category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);
// Counts 1.0 on screen (CJK, Hangul, full-width forms); everything else 0.5.
bool is_wide(char32_t c);
bool is_hangul(char32_t c);
// A wide character that is not Hangul: ideographs, kana, CJK punctuation.
inline bool is_cjk(char32_t c) { return is_wide(c) && !is_hangul(c); }
// A letter or digit that joins its neighbours into one word (not CJK).
inline bool is_word_char(char32_t c) { return is_alphanumeric(c) && !is_cjk(c); }

bool contains_alphanumeric(std::string_view text);
// True for an empty text.
bool all_chars(std::string_view text, bool (*predicate)(char32_t));

// Invalid sequences decode as U+FFFD, one byte at a time.
char32_t first_char(std::string_view text);
char32_t last_char(std::string_view text);

// White_Space removed from both ends / the end / the start.
std::string_view trim(std::string_view text);
std::string_view trim_end(std::string_view text);
std::string_view trim_start(std::string_view text);

// Display width in half units: 2 per wide character, 1 per other character.
unsigned half_width(std::string_view text);

}  // namespace pmx::transcribe_core::timeline
