/*
 * Turns token positions into the number, clock and calendar readings that the rules build on, and
 * turns their results back into byte ranges. The readers take a token index and return an end
 * index that is one past what they consumed, or nothing when the text does not fit. Most of the
 * work is settling ambiguity: a small number after an hour counts as minutes only if the text
 * around it, judged partly by the words before the hour, supports that.
 */
#include "transcribe_core/numbers/rule/support.hpp"

#include <algorithm>
#include <charconv>

#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

namespace {

template <std::size_t N>
bool ends_with_any(std::string_view text, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.ends_with(w); });
}

}  // namespace

namespace rule_support {

std::optional<ParsedNumber> full_reading(const NormalizeContext& context, std::size_t i) {
  return context.parser.parse_full_number_at_with_options(context.tokens, i, true, false);
}

// The whole text must be consumed, so "3.5" stops at the point and gives nothing, as do an empty
// text, a minus sign and 4294967296, which is one too large.
std::optional<std::uint32_t> reading_value(const ParsedNumber& reading) {
  std::uint32_t value = 0;
  const char* first = reading.text.data();
  const char* last = first + reading.text.size();
  const auto [ptr, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || ptr != last) return std::nullopt;
  return value;
}

void emit(const NormalizeContext& context, std::vector<Candidate>& out, std::size_t s, std::size_t e,
          std::string text, std::string_view rule_id, std::uint16_t priority) {
  // Callers work in token indexes but a candidate holds byte offsets. The range check also
  // protects tokens[e - 1], which would underflow for e = 0.
  if (!(s < e && e <= context.tokens.size())) return;
  out.push_back({std::move(text), rule_id, context.tokens[s].start, context.tokens[e - 1].end, priority});
}

bool decimal_integer_is_abbreviated(const NormalizeContext& context, std::size_t start) {
  std::size_t s = start;
  if (char_at(context, s) == kFu) ++s;
  // Only the tokens before the first 点 are tested. Without a 点 the range runs to the end of the
  // input, so the answer is meaningful only once a decimal has been read at this place.
  std::size_t point = s;
  while (point < context.tokens.size() && context.tokens[point].ch != kDian) ++point;
  return parse_abbr_number_range(context.tokens, s, point).has_value();
}

// Encodes by size of the code point: 点 is U+70B9, which takes the three-byte branch and becomes E7
// 82 B9. The value is not validated, so the caller must pass a real character.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

}  // namespace rule_support

TimeContext time_context(const NormalizeContext& context, std::size_t i) {
  // A token that does not start at byte 0 has one before it, which is what makes tokens[i - 1]
  // valid in the weekday test below.
  if (i >= context.tokens.size() || context.tokens[i].start == 0) return TimeContext::NoContext;
  const std::string_view before = context.text.substr(0, context.tokens[i].start);
  // Time of day is tested before the day because callers treat the two differently: TimeRule
  // accepts 一点 as an hour after 下午 but not after 明天.
  if (ends_with_any(before, kTimeOfDayWords)) return TimeContext::TimeOfDay;
  if (ends_with_any(before, kDayWords)) return TimeContext::Day;
  // A weekday such as 周三 or 星期天.
  if (in(kWeekdayChars, context.tokens[i - 1].ch) &&
      ends_with_any(context.text.substr(0, context.tokens[i - 1].start), kWeekWords)) {
    return TimeContext::Day;
  }
  return TimeContext::NoContext;
}

std::optional<ClockMinute> clock_minute(const NormalizeContext& context, std::size_t h, std::size_t m) {
  const std::size_t n = context.tokens.size();
  if (m >= n) return std::nullopt;
  const char32_t first = context.tokens[m].ch;
  // A leading zero takes exactly one digit from 一 to 九, and a further numeral rejects it. With 分
  // it stands alone, unless 钟 follows and makes it a duration. Without 分 it needs a time context,
  // since 三点零五 can also be the decimal 3.05.
  if (first == kLingCircle || first == kLing) {  // 零五
    const auto v = plain_digit_value(char_at(context, m + 1));
    if (!v) return std::nullopt;
    if (m + 2 < n) {
      const char32_t after = context.tokens[m + 2].ch;
      if (is_numeral_char(after)) return std::nullopt;
      if (after == kFen) {
        if (char_at(context, m + 3) == kZhong) return std::nullopt;
        return ClockMinute{*v, m + 2};
      }
    }
    if (time_context(context, h) == TimeContext::NoContext) return std::nullopt;
    return ClockMinute{*v, m + 2};
  }

  const auto reading = full_reading(context, m);
  if (!reading) return std::nullopt;
  const auto v = reading_value(*reading);
  if (!v) return std::nullopt;
  // The returned end stops before 分, so the caller has to step over that character itself.
  const std::size_t e = reading->end;
  if (char_at(context, e) == kFen && char_at(context, e + 1) == kZhong) return std::nullopt;  // a duration
  // Two-digit minutes need no context: 三点二十 gives 20. Below 10 the reading must be one character,
  // be followed by 分 and have a context, so 下午三点五分 gives 5 while 三点五 gives nothing.
  if (*v >= 10 && *v <= 59) return ClockMinute{*v, e};
  if (*v >= 60) return std::nullopt;
  if (e == m + 1 && char_at(context, e) == kFen && time_context(context, h) != TimeContext::NoContext) {
    return ClockMinute{*v, e};
  }
  return std::nullopt;
}

std::optional<MonthReading> parse_month(const NormalizeContext& context, std::size_t i) {
  auto reading = full_reading(context, i);
  if (!reading) return std::nullopt;
  const auto v = reading_value(*reading);
  // 月 is required here, so reading->end + 1 is a valid end. For 十二月 at token 0, number_end is 2
  // and end is 3.
  if (!v || *v < 1 || *v > 12 || char_at(context, reading->end) != kYue) return std::nullopt;
  return MonthReading{std::move(reading->text), reading->end, reading->end + 1};
}

std::optional<DayReading> parse_day(const NormalizeContext& context, std::size_t i) {
  auto reading = full_reading(context, i);
  if (!reading) return std::nullopt;
  const auto v = reading_value(*reading);
  if (!v || *v < 1 || *v > 31) return std::nullopt;
  // Unlike the month, a day may lack its marker. Then end equals number_end and marker stays 0,
  // and the caller must decide whether a bare number is enough.
  DayReading day{std::move(reading->text), reading->end, reading->end, 0};
  const char32_t next = char_at(context, reading->end);
  if (next == kHao || next == kRi) {
    day.marker = next;
    day.end = reading->end + 1;
  }
  return day;
}

}  // namespace pmx::transcribe_core::numbers
