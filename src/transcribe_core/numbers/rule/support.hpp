#pragma once
// Helpers the core rules share: token access, readings, candidate emission,
// and the clock and calendar readings of the date and time rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcribe_core/numbers/parser.hpp"
#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

enum class TimeContext { TimeOfDay, Day, NoContext };

struct ClockMinute {
  std::uint32_t value = 0;
  std::size_t end = 0;
};

struct MonthReading {
  std::string text;
  std::size_t number_end = 0;  // after the month number
  std::size_t end = 0;         // after 月
};

struct DayReading {
  std::string text;
  std::size_t number_end = 0;  // after the day number
  std::size_t end = 0;         // after the marker, when there is one
  char32_t marker = 0;         // 号, 日, or 0 for none
};

// What the text just before token i says about the time: 下午, 明天, 周三 ...
TimeContext time_context(const NormalizeContext& context, std::size_t i);
// The minutes after an hour starting at token h; m is the first token after the hour marker.
std::optional<ClockMinute> clock_minute(const NormalizeContext& context, std::size_t h, std::size_t m);
std::optional<MonthReading> parse_month(const NormalizeContext& context, std::size_t i);
std::optional<DayReading> parse_day(const NormalizeContext& context, std::size_t i);

namespace rule_support {

// The character of token i, or 0 past the end.
inline char32_t char_at(const NormalizeContext& context, std::size_t i) {
  return i < context.tokens.size() ? context.tokens[i].ch : 0;
}

// A full number at i: single characters allowed, no sign.
std::optional<ParsedNumber> full_reading(const NormalizeContext& context, std::size_t i);

// A reading's digit text as an unsigned 32-bit value; none when it does not fit.
std::optional<std::uint32_t> reading_value(const ParsedNumber& reading);

// Appends a candidate over tokens [s, e) when s < e <= token count.
void emit(const NormalizeContext& context, std::vector<Candidate>& out, std::size_t s, std::size_t e,
          std::string text, std::string_view rule_id, std::uint16_t priority);

// Whether a decimal read from `start` (a leading 负 skipped) has an abbreviated
// integer part, as 一百五 in 一百五点五.
bool decimal_integer_is_abbreviated(const NormalizeContext& context, std::size_t start);

std::string utf8(char32_t c);

}  // namespace rule_support

}  // namespace pmx::transcribe_core::numbers
