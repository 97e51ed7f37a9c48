/*
 * Protects blacklisted words by searching the raw text for each one and recording every match as a
 * byte range. Ranges of different words may overlap.
 */
#include "transcribe_core/numbers/protector/blacklist.hpp"

namespace pmx::transcribe_core::numbers {

void BlacklistProtector::find_protected_ranges(const ProtectContext& context,
                                               std::vector<ProtectedRange>& ranges) const {
  for (const auto& word : words_) {
    // An empty word would match at every position without advancing, and the loop would never end.
    if (word.empty()) continue;
    std::size_t pos = context.text.find(word);
    while (pos != std::string_view::npos) {
      ranges.push_back({id(), pos, pos + word.size()});
      // The search resumes after the match, so one word's ranges do not overlap.
      pos = context.text.find(word, pos + word.size());
    }
  }
}

}  // namespace pmx::transcribe_core::numbers
