/*
 * Offers whole numbers with units. From each start it measures a run of numeral characters, then
 * shrinks the end until one of three forms fits: a value with a kept 万 or 亿 suffix, a plain value,
 * or a value whose last unit belongs to the measure word behind it. Each form runs its tokens
 * through a fresh FullNumberState and fails if one is refused. A start yields at most one
 * candidate, while shorter readings from later starts are left for the overlap step.
 */
#include <fmt/format.h>

#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

namespace {

constexpr std::size_t kMaxRun = 32;

// Pushes tokens [s, e) into a fresh accumulator; none unless every one is taken.
std::optional<FullNumberState> take_all(const NormalizeContext& context, std::size_t s, std::size_t e) {
  FullNumberState state;
  for (std::size_t k = s; k < e; ++k) {
    if (!state.push(context.tokens[k].ch)) return std::nullopt;
  }
  return state;
}

// 三十五万 -> 35万, 一百二十万亿 -> 120万亿
std::optional<std::string> scale_suffix_form(const NormalizeContext& context, std::size_t ds, std::size_t e,
                                             bool negative) {
  // With a leading 负, ds is one past the start, so the shortest end tried equals ds and leaves
  // nothing to read.
  if (e <= ds) return std::nullopt;
  std::size_t scale_start = 0;
  if (e - ds >= 3 && context.tokens[e - 2].ch == kWan && context.tokens[e - 1].ch == kYi) {
    scale_start = e - 2;
  } else if (context.tokens[e - 1].ch == kWan || context.tokens[e - 1].ch == kYi) {
    scale_start = e - 1;
  } else {
    return std::nullopt;
  }
  // A 负 still standing at ds would be a second sign.
  if (scale_start <= ds || scale_start - ds > kMaxRun || context.tokens[ds].ch == kFu) return std::nullopt;
  const bool scale_starts_with_wan = context.tokens[scale_start].ch == kWan;
  // The head may hold no 亿, and no 万 when the kept suffix begins with 万: 三万五千亿 passes this check,
  // 三万五千万 does not.
  for (std::size_t k = ds; k < scale_start; ++k) {
    const char32_t c = context.tokens[k].ch;
    if (c == kYi || (scale_starts_with_wan && c == kWan)) return std::nullopt;
  }
  const auto state = take_all(context, ds, scale_start);
  // One numeral (三万) or a head with a unit (三十五万) is enough; several bare digits or a zero value
  // are refused.
  if (!state || !(state->count() == 1 || state->saw_unit()) || state->value() == 0) return std::nullopt;
  std::string text = negative ? "-" : "";
  text += std::to_string(state->value());
  // The scale is copied from the source bytes, as token offsets index context.text.
  text.append(context.text.substr(context.tokens[scale_start].start,
                                  context.tokens[e - 1].end - context.tokens[scale_start].start));
  return text;
}

// 二十三 -> 23, 负二十三 -> -23
std::optional<std::string> plain_form(const NormalizeContext& context, std::size_t ds, std::size_t e,
                                      bool negative) {
  if (e <= ds) return std::nullopt;
  const auto state = take_all(context, ds, e);
  // A lone numeral such as 三 stays as written.
  if (!state || state->count() < 2 || !state->saw_unit()) return std::nullopt;
  return fmt::format("{}{}", negative ? "-" : "", state->value());
}

// 一百五十千米 -> 150千米: the unit stays with the measure word after it.
std::optional<std::string> unit_before_measure_form(const NormalizeContext& context, std::size_t i, std::size_t e) {
  const char32_t unit = context.tokens[e - 1].ch;
  if (unit != kWan && unit != kQian && unit != kYi) return std::nullopt;
  // The test looks at the token after the end, which stays outside the candidate: 一百五十千米 gives
  // 150千 and leaves 米 in the text.
  if (!in(kMeasureWordsAfterUnit, char_at(context, e)) || context.tokens[i].ch == kFu) return std::nullopt;
  if (e - 1 <= i) return std::nullopt;
  const auto state = take_all(context, i, e - 1);
  if (!state || state->count() < 2 || !state->saw_unit()) return std::nullopt;
  return std::to_string(state->value()) + utf8(unit);
}

}  // namespace

void FullNumberRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  const auto& tokens = context.tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // No number starts inside a digit run such as 一二三 or 三五.
    if (is_chinese_digit(tokens[i].ch) &&
        (is_chinese_digit(char_at(context, i + 1)) || (i > 0 && is_chinese_digit(tokens[i - 1].ch)))) {
      continue;
    }
    std::size_t run = 0;
    while (run < kMaxRun && i + run < tokens.size() && is_numeral_char(tokens[i + run].ch)) ++run;
    if (run == 0) continue;

    const bool negative = tokens[i].ch == kFu;
    const std::size_t ds = negative ? i + 1 : i;
    // Longest end first: 三十五万 is settled with 万 included, before 三十五 could be taken alone.
    for (std::size_t e = i + run; e > i; --e) {
      auto text = scale_suffix_form(context, ds, e, negative);
      if (!text) text = plain_form(context, ds, e, negative);
      if (!text) text = unit_before_measure_form(context, i, e);
      if (text) {
        emit(context, out, i, e, std::move(*text));
        break;
      }
    }
  }
}

}  // namespace pmx::transcribe_core::numbers
