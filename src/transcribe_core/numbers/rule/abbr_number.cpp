/*
 * Offers numbers whose last unit is unsaid. Each start gets a cheap look ahead for 万, 千 or 百
 * before the parser runs, and a leading 负 becomes a minus sign in the candidate.
 */
#include <fmt/format.h>

#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

namespace {

// Bounds the look-ahead per start, so a long numeral run does not make these scans quadratic.
constexpr std::size_t kLookahead = 32;

// Whether a 万, 千 or 百 comes up before anything that is not a numeral.
bool has_trigger(const NormalizeContext& context, std::size_t i) {
  const std::size_t limit = std::min(i + kLookahead, context.tokens.size());
  for (std::size_t k = i; k < limit; ++k) {
    const char32_t c = context.tokens[k].ch;
    if (in(kAbbrTriggers, c)) return true;
    if (!in(kAbbrLeadChars, c)) return false;
  }
  return false;
}

}  // namespace

void AbbrNumberRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  for (std::size_t i = 0; i < context.tokens.size(); ++i) {
    // The number after 负 was already tried from the 负 itself; a second start here would offer it
    // without its sign.
    if (i > 0 && context.tokens[i - 1].ch == kFu) continue;
    if (!has_trigger(context, i)) continue;
    const bool negative = context.tokens[i].ch == kFu;
    auto reading = context.parser.parse_abbr_number_at(context.tokens, negative ? i + 1 : i);
    if (!reading) continue;
    emit(context, out, i, reading->end, negative ? fmt::format("-{}", reading->text) : std::move(reading->text));
  }
}

}  // namespace pmx::transcribe_core::numbers
