#pragma once

#include <string_view>
#include <vector>

#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

// One token per character. A byte that does not start a valid UTF-8 sequence
// becomes a token of its own holding U+FFFD, so broken input passes through
// unchanged instead of being cut mid-character.
std::vector<CharToken> tokenize(std::string_view text);

}  // namespace pmx::transcribe_core::numbers
