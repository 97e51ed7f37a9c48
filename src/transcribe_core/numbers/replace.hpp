#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

// Splices the accepted candidates (disjoint, sorted by start) into the text.
std::string apply_replacements(std::string_view text, std::vector<Candidate> accepted);

}  // namespace pmx::transcribe_core::numbers
