/*
 * Offers decimals, first setting aside readings that belong to the clock. A number followed by 万
 * or 亿 keeps that scale as a character, so the digits are not multiplied out.
 */
#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

namespace {

// 三点十五 with a clock minute after it is a time, not 3.15.
bool reads_as_clock(const NormalizeContext& context, std::size_t i) {
  // All of it must hold: an hour below 24, 点 right after it, and a minute that clock_minute
  // accepts. 三点十五 has hour 3, so only the minute decides.
  const auto hour = full_reading(context, i);
  if (!hour) return false;
  const auto h = reading_value(*hour);
  return h && *h < 24 && char_at(context, hour->end) == kDian &&
         clock_minute(context, i, hour->end + 1).has_value();
}

}  // namespace

void DecimalRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  if (context.text.find("点") == std::string_view::npos) return;
  for (std::size_t i = 0; i < context.tokens.size(); ++i) {
    if (reads_as_clock(context, i)) continue;
    auto decimal = context.parser.parse_decimal_at(context.tokens, i, {.keep_fen_suffix = true});
    if (!decimal) continue;
    if (decimal_integer_is_abbreviated(context, decimal->start)) continue;  // 一百五点五 is not 105.5
    std::size_t end = decimal->end;
    if (char_at(context, end) == kKe) continue;  // 五点一刻 is a quarter-hour time, not 5.1
    const char32_t scale = char_at(context, end);
    // The scale joins both text and range, so 三点五万 gives 3.5万 over all four tokens.
    if (scale == kWan || scale == kYi) {
      decimal->text += utf8(scale);
      ++end;
    }
    emit(context, out, decimal->start, end, std::move(decimal->text));
  }
}

}  // namespace pmx::transcribe_core::numbers
