/*
 * Finds dates by trying two readings at each token: a year with optional month and day, and a
 * month that must have a day. Both may fire inside one date, as 二零二四年五月一日 also holds 五月一日;
 * resolve_overlaps settles this by preferring the longer range at equal priority.
 */
#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

namespace {

void append_day(std::string& text, const DayReading& day) {
  text += day.text;
  // A marker of 0 stands for no character, so nothing is appended then.
  if (day.marker != 0) text += utf8(day.marker);
}

}  // namespace

void DateRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  const bool has_year = context.text.find("年") != std::string_view::npos;
  const bool has_month = context.text.find("月") != std::string_view::npos;
  if (!has_year && !has_month) return;
  const auto& tokens = context.tokens;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (has_year) {
      // Digit by digit comes first, with at least two digits and 两 not allowed; a year such as
      // 二十四年 falls through to the full reading.
      auto year = context.parser.parse_digit_sequence_at(tokens, i, 2, false);
      if (!year) year = full_reading(context, i);
      if (year && char_at(context, year->end) == kNian) {
        std::string text = year->text + "年";
        std::size_t end = year->end + 1;
        const auto month = parse_month(context, end);
        if (month) {
          text += month->text + "月";
          end = month->end;
          if (const auto day = parse_day(context, end)) {
            append_day(text, *day);
            end = day->end;
          }
        }
        // Without a month, a year whose 年 is directly followed by 月 yields no candidate.
        if (month || char_at(context, year->end + 1) != kYue) emit(context, out, i, end, std::move(text));
      }
    }
    if (has_month) {
      const auto month = parse_month(context, i);
      if (!month) continue;
      const auto day = parse_day(context, month->end);
      if (!day) continue;
      std::string text = month->text + "月";
      append_day(text, *day);
      emit(context, out, i, day->end, std::move(text));
    }
  }
}

}  // namespace pmx::transcribe_core::numbers
