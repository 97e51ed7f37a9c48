#pragma once
// The organising input: a stored transcript as labelled lines, consecutive
// segments of one speaker merged, and the one size measure of texts
// (non-ASCII characters count one, ASCII characters one half, rounded up).
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "ai_content/error.hpp"

namespace pmx::history {
struct TranscriptionResult;
}

namespace pmx::ai_content {

// A line's text is merged into while its size is at most this.
inline constexpr std::size_t kMergeLimit = 349;
inline constexpr std::size_t kInputLimit = 30000;

// Characters minus half (rounded down) the ASCII bytes, counted without
// allocating; the text is valid UTF-8.
std::size_t text_size(std::string_view text);
// The size of the lines joined with "\n".
std::size_t lines_size(const std::vector<std::string>& lines);

// EmptySource (416003) when no segment has text, InputTooLong (416004) past 30000.
std::expected<std::vector<std::string>, AiContentError> merge_lines(const history::TranscriptionResult& transcript,
                                                                    std::string_view speaker_label);

}  // namespace pmx::ai_content
