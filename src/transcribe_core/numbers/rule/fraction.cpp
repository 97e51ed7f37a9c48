/*
 * Reads denominator, 分之 and numerator in spoken order and writes them the other way round; texts
 * without 分之 leave at once.
 */
#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

void FractionRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  if (context.text.find("分之") == std::string_view::npos) return;
  for (std::size_t i = 0; i < context.tokens.size(); ++i) {
    const auto denominator = full_reading(context, i);
    if (!denominator) continue;
    const std::size_t b = denominator->end;
    if (char_at(context, b) != kFen || char_at(context, b + 1) != kZhi) continue;
    // In 三分之一 the denominator ends at b = 1, 分 and 之 are tokens 1 and 2, and the numerator starts
    // at b + 2 = 3.
    const auto numerator = full_reading(context, b + 2);
    if (!numerator) continue;
    if (char_at(context, numerator->end) == kDian) continue;  // 三分之一点五 is left to other rules
    emit(context, out, i, numerator->end, numerator->text + "/" + denominator->text);
  }
}

}  // namespace pmx::transcribe_core::numbers
