/*
 * Offers numbers tied to a unit word. At each start not glued to an earlier number, three readers
 * are tried in turn: minutes with seconds, a unit followed by one trailing digit, then a single
 * numeral with a unit. The first that fits supplies both the text and the end index of the one
 * candidate for that start, so their order matters where more than one could match.
 */
#include <fmt/format.h>

#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

namespace {

// A numeral glued to what comes before is part of a longer number.
bool continues_number(char32_t c) {
  return is_numeral_char(c) || is_ascii_digit(c) || c == U'.' || c == kJi || c == kYao || c == kDian;
}

bool continues_after_unit(char32_t c) { return is_numeral_char(c) || c == U'.' || c == kDian; }

// 三分十五秒 -> 3分15秒
std::optional<std::pair<std::string, std::size_t>> minutes_seconds(const NormalizeContext& context,
                                                                   std::size_t i) {
  const auto minutes = full_reading(context, i);
  if (!minutes || char_at(context, minutes->end) != kFen) return std::nullopt;
  const auto seconds = full_reading(context, minutes->end + 1);
  if (!seconds || char_at(context, seconds->end) != kMiao) return std::nullopt;
  const auto s = reading_value(*seconds);
  // Seconds must stay below 60, while the minutes have no limit here: 九十分十五秒 passes, 三分六十秒 does
  // not.
  if (!s || *s >= 60) return std::nullopt;
  return std::pair{minutes->text + "分" + seconds->text + "秒", seconds->end + 1};
}

// 三块五 -> 3块5, 一米八 -> 1米8, 三十六度五 -> 36.5度
std::optional<std::pair<std::string, std::size_t>> trailing_digit(const NormalizeContext& context, std::size_t i) {
  auto reading = context.parser.parse_abbr_number_at(context.tokens, i);
  // The abbreviated reading counts only if a fitting unit follows it directly; otherwise the full
  // reading gets its chance.
  if (!reading || !in(kTrailingDigitUnits, char_at(context, reading->end))) reading = full_reading(context, i);
  if (!reading) return std::nullopt;
  const std::size_t u = reading->end;
  const char32_t unit = char_at(context, u);
  if (!in(kTrailingDigitUnits, unit)) return std::nullopt;
  const char32_t before_unit = context.tokens[u - 1].ch;
  if (before_unit == kWan || before_unit == kYi) return std::nullopt;
  const auto z = plain_digit_value(char_at(context, u + 1));
  if (!z) return std::nullopt;
  // In 三块五千 the 五 belongs to 五千, so 3块5 would split a number.
  if (u + 2 < context.tokens.size() && continues_after_unit(context.tokens[u + 2].ch)) return std::nullopt;
  // 度 moves behind the digit as a decimal (三十六度五 gives 36.5度); other units keep their place (三块五
  // gives 3块5).
  std::string text = unit == kDu ? fmt::format("{}.{}度", reading->text, *z)
                                 : fmt::format("{}{}{}", reading->text, utf8(unit), *z);
  return std::pair{std::move(text), u + 2};
}

std::optional<unsigned> single_numeral_value(char32_t c) {
  if (c == kLiang) return 2;
  // 十 counts as a single numeral here, which lets 十公里 become 10公里; FullNumberRule passes over a
  // lone 十.
  if (c == kShiTen) return 10;
  return plain_digit_value(c);
}

bool unit_at(const NormalizeContext& context, std::size_t at, std::u32string_view unit) {
  // A unit running past the last token is no match, and this keeps the loop in bounds.
  if (at + unit.size() > context.tokens.size()) return false;
  for (std::size_t k = 0; k < unit.size(); ++k) {
    if (context.tokens[at + k].ch != unit[k]) return false;
  }
  return true;
}

// 三公里 -> 3公里, 两小时 -> 2小时
std::optional<std::pair<std::string, std::size_t>> single_with_unit(const NormalizeContext& context,
                                                                    std::size_t i) {
  const char32_t numeral = context.tokens[i].ch;
  const auto value = single_numeral_value(numeral);
  if (!value) return std::nullopt;
  std::u32string_view unit;
  // Longer units come first, so that a one-character unit cannot cut off the first half of a
  // two-character one.
  for (const auto candidate : kTwoCharUnits) {
    if (unit_at(context, i + 1, candidate)) {
      unit = candidate;
      break;
    }
  }
  if (unit.empty()) {
    for (const auto candidate : kOneCharUnits) {
      if (unit_at(context, i + 1, candidate)) {
        unit = candidate;
        break;
      }
    }
  }
  if (unit.empty()) return std::nullopt;
  const std::size_t end = i + 1 + unit.size();
  if (unit.size() == 1) {
    const char32_t u = unit.front();
    if (numeral == kOne && (u == kKuai || u == kDu || u == kYuan)) return std::nullopt;  // 一块 as "together"
    // Matters when trailing_digit has declined: 三块五千 must not turn into 3块 followed by 五千.
    if ((u == kKuai || u == kMi || u == kDu) && end < context.tokens.size() &&
        continues_after_unit(context.tokens[end].ch)) {
      return std::nullopt;
    }
  }
  std::string text = std::to_string(*value);
  for (const char32_t c : unit) text += utf8(c);
  return std::pair{std::move(text), end};
}

}  // namespace

void MeasureRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  for (std::size_t i = 0; i < context.tokens.size(); ++i) {
    // Keeps 二十三公里 from becoming 二十3公里.
    if (i > 0 && continues_number(context.tokens[i - 1].ch)) continue;
    auto found = minutes_seconds(context, i);
    if (!found) found = trailing_digit(context, i);
    if (!found) found = single_with_unit(context, i);
    if (found) emit(context, out, i, found->second, std::move(found->first));
  }
}

}  // namespace pmx::transcribe_core::numbers
