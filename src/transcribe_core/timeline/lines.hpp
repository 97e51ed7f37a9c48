#pragma once
// Cuts the timed tokens of one recognised piece into display lines: a line
// ends at a sentence end or a pause of more than 1.2 s, and a line still wider
// than 20 wide characters or longer than 7 s is cut again, after clause
// punctuation near its middle if possible, else at its longest pause.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "transcribe_core/types.hpp"

namespace pmx::transcribe_core::timeline {

inline constexpr unsigned kMaxLineHalfWidth = 40;  // 20 wide characters
inline constexpr std::uint64_t kMaxLineSpanMs = 7000;
inline constexpr std::uint64_t kHardBreakPauseMs = 1201;
inline constexpr std::uint64_t kLineEndAllowanceMs = 1000;

// Token indices [first, second).
using TokenRange = std::pair<std::size_t, std::size_t>;

// Token times are absolute; no line ends after end_limit_ms. Never fails.
std::vector<TranscribeSegment> split(std::span<const TimedToken> tokens, std::uint64_t end_limit_ms,
                                     std::optional<std::size_t> speaker);

// Whether a line may begin at token i (1 <= i < tokens.size()).
bool can_break(std::span<const TimedToken> tokens, std::size_t i);

// Appends the ranges into which [start, end) is cut, in token order.
void split_long(std::span<const TimedToken> tokens, std::size_t start, std::size_t end,
                std::vector<TokenRange>& ranges);

}  // namespace pmx::transcribe_core::timeline
