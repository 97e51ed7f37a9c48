/*
 * Proposes percent and permille rewrites, such as 百分之五 to 5% and 千分之五 to 5‰. Both rules run the
 * same scan with their own prefix, suffix, id and priority: match the prefix, read the number
 * right after it, and emit one candidate over the whole phrase.
 */
#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

namespace {

constexpr std::u32string_view kPercentPrefix = U"百分之";
constexpr std::u32string_view kPermillePrefix = U"千分之";

bool prefix_at(const NormalizeContext& context, std::size_t b, std::u32string_view prefix) {
  if (b + prefix.size() > context.tokens.size()) return false;
  for (std::size_t k = 0; k < prefix.size(); ++k) {
    if (context.tokens[b + k].ch != prefix[k]) return false;
  }
  return true;
}

// The decimal is tried first, because a plain reading of 三点五 would end at 点 and lose the fraction.
// A decimal with an abbreviated integer part is refused, and an abbreviated number counts only
// when no numeral or 点 follows it.
std::optional<ParsedNumber> rate_number(const NormalizeContext& context, std::size_t n) {
  const auto& parser = context.parser;
  if (auto decimal = parser.parse_decimal_at(context.tokens, n, {.allow_leading_point = true})) {
    if (!decimal_integer_is_abbreviated(context, n)) return decimal;
  }
  if (auto abbr = parser.parse_abbr_number_at(context.tokens, n)) {
    const char32_t after = char_at(context, abbr->end);
    if (!is_numeral_char(after) && after != kDian) return abbr;
  }
  return full_reading(context, n);
}

}  // namespace

void find_rate(const NormalizeContext& context, std::vector<Candidate>& out, std::u32string_view prefix,
               std::string_view suffix, std::string_view rule_id, std::uint16_t priority) {
  for (std::size_t i = 0; i < context.tokens.size(); ++i) {
    // 负百分之五 gives "-5%" starting at 负, and the next step of the loop also gives "5%" starting at
    // 百, so the list can hold both overlapping candidates.
    const bool negative = context.tokens[i].ch == kFu;
    const std::size_t b = negative ? i + 1 : i;
    if (!prefix_at(context, b, prefix)) continue;
    const auto number = rate_number(context, b + prefix.size());
    if (!number) continue;
    std::string text = negative ? "-" : "";
    text += number->text;
    text += suffix;
    emit(context, out, i, number->end, std::move(text), rule_id, priority);
  }
}

void PercentRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  find_rate(context, out, kPercentPrefix, "%", id(), priority());
}

void PermilleRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  find_rate(context, out, kPermillePrefix, "‰", id(), priority());
}

}  // namespace pmx::transcribe_core::numbers
