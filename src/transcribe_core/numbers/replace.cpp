/*
 * Builds the output text in one of two ways. With replacements only, it copies left to right into
 * one reserved buffer; once any candidate is an insertion (start equals end), it edits a copy from
 * the back instead.
 */
#include "transcribe_core/numbers/replace.hpp"

#include <algorithm>

namespace pmx::transcribe_core::numbers {

std::string apply_replacements(std::string_view text, std::vector<Candidate> accepted) {
  const bool has_insertion =
      std::any_of(accepted.begin(), accepted.end(), [](const Candidate& c) { return c.start == c.end; });
  if (!has_insertion) {
    std::size_t length = text.size();
    // Adding before subtracting keeps the unsigned sum from wrapping: a 6-byte range replaced by 2
    // bytes in a 6-byte text gives 6 + 2 - 6 = 2.
    for (const auto& c : accepted) length = length + c.text.size() - (c.end - c.start);
    std::string out;
    out.reserve(length);
    std::size_t pos = 0;
    for (const auto& c : accepted) {
      // This needs sorted, disjoint input: with c.start below pos the unsigned count would wrap.
      out.append(text.substr(pos, c.start - pos));
      out.append(c.text);
      pos = c.end;
    }
    out.append(text.substr(pos));
    return out;
  }
  // Insertions at equal offsets are applied back to front so earlier offsets stay valid.
  std::string out(text);
  std::stable_sort(accepted.begin(), accepted.end(),
                   [](const Candidate& a, const Candidate& b) { return a.start > b.start; });
  for (const auto& c : accepted) out.replace(c.start, c.end - c.start, c.text);
  return out;
}

}  // namespace pmx::transcribe_core::numbers
