/*
 * Creates the core rules and hands their ownership to the caller's vector, keeping what is already
 * in it. The order follows falling priority, from 900 for MixedCodeRule to 400 for FullNumberRule;
 * PercentRule and PermilleRule share 850, so theirs is the only relative place the priorities
 * leave open.
 */
#include "transcribe_core/numbers/rule/core_rules.hpp"

namespace pmx::transcribe_core::numbers {

void append_core_rules(std::vector<std::unique_ptr<NormalizeRule>>& rules) {
  rules.push_back(std::make_unique<MixedCodeRule>());
  rules.push_back(std::make_unique<PercentRule>());
  rules.push_back(std::make_unique<PermilleRule>());
  rules.push_back(std::make_unique<FractionRule>());
  rules.push_back(std::make_unique<DateRule>());
  rules.push_back(std::make_unique<IpRule>());
  rules.push_back(std::make_unique<DecimalRule>());
  rules.push_back(std::make_unique<TimeRule>());
  rules.push_back(std::make_unique<DigitSequenceRule>());
  rules.push_back(std::make_unique<MeasureRule>());
  rules.push_back(std::make_unique<AbbrNumberRule>());
  rules.push_back(std::make_unique<FullNumberRule>());
}

}  // namespace pmx::transcribe_core::numbers
