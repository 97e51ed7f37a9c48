#pragma once
// The text rules of the history: trimming by the Unicode White_Space set,
// lengths in Unicode scalar values, and the checks of file and speaker names.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "history/error.hpp"

namespace pmx::history {

// Removes White_Space characters (U+0009–U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000–U+200A, U+2028, U+2029, U+202F, U+205F, U+3000) from both ends.
std::string_view trim_white_space(std::string_view text);

// Unicode scalar values in UTF-8 text; a byte that starts no valid sequence
// counts as one.
std::size_t scalar_count(std::string_view text);

// Trimmed, 1 to 255 characters, no control character and none of "*/:<>?\|.
std::expected<std::string, HistoryError> normalize_file_name(std::string_view name);
// Trimmed, 1 to 32 characters, no control character, U+2028 or U+2029.
std::expected<std::string, HistoryError> normalize_speaker_name(std::string_view name);

}  // namespace pmx::history
