/*
 * Turns Chinese numeral tokens into ASCII number text plus the token span used. Full numbers, the
 * front part of abbreviated numbers and multi-character integer parts of decimals go through
 * FullNumberState, which does the arithmetic and enforces the order of units; digit runs bypass it
 * and are copied digit by digit. The readers keep no state between calls and return nothing when
 * no valid number starts at the index. They can differ on the same characters: 三百五 is 305 as a
 * full number but 350 as an abbreviated one, so the caller chooses the reading.
 */
#include "transcribe_core/numbers/parser.hpp"

#include <algorithm>

#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

namespace {

using namespace vocab;

// Longest run a single reading looks at.
constexpr std::size_t kWindow = 32;

std::optional<NumberValue> digit_value(char32_t c) {
  if (c == kLing || c == kLingCircle) return 0;
  if (c == kLiang) return 2;
  if (const auto v = plain_digit_value(c)) return static_cast<NumberValue>(*v);
  return std::nullopt;
}

std::optional<NumberValue> small_unit_value(char32_t c) {
  if (c == kShiTen) return 10;
  if (c == kBai) return 100;
  if (c == kQian) return 1000;
  return std::nullopt;
}

std::optional<NumberValue> big_unit_value(char32_t c) {
  if (c == kWan) return 10000;
  if (c == kYi) return 100000000;
  return std::nullopt;
}

// Returns 0 past the end, which lets callers look ahead without a bounds check of their own.
char32_t char_at(std::span<const CharToken> tokens, std::size_t i) { return i < tokens.size() ? tokens[i].ch : 0; }

}  // namespace

// For 三百二十五万, 三百 puts 300 in section_, 二十 makes it 320, 五 waits in digit_, and 万 moves 325 * 10000
// into total_. A refused character has still raised the count and may have set saw_unit_, so
// callers stop at the first false.
bool FullNumberState::push(char32_t c) {
  ++count_;
  if (c == kLing || c == kLingCircle) {
    // Zero is stored as a digit, not as kNoDigit, and the test for two digits in a row looks for
    // values above 0. So in 一百零五 the 五 may follow 零, giving 105.
    digit_ = 0;
    return true;
  }
  if (const auto d = digit_value(c)) {
    if (digit_ > 0) return false;  // two digits in a row (三五)
    digit_ = *d;
    return true;
  }
  if (const auto u = small_unit_value(c)) {
    saw_unit_ = true;
    if (*u >= last_small_unit_) return false;  // units fall within a group
    NumberValue multiplier = 0;
    if (digit_ > 0) {
      multiplier = digit_;
    } else if (*u == 10) {
      multiplier = 1;  // 十五, 零十
    } else {
      // 百 and 千 need a digit in front; only 十 may stand for one of itself.
      return false;
    }
    section_ += *u * multiplier;
    digit_ = kNoDigit;
    last_small_unit_ = *u;
    return true;
  }
  if (const auto b = big_unit_value(c)) {
    saw_unit_ = true;
    if (*b >= last_big_unit_) return false;
    const NumberValue v = section_ + (digit_ == kNoDigit ? 0 : digit_);
    // A big unit with nothing or only zero before it, such as a bare 万, is refused.
    if (v == 0) return false;
    total_ += v * *b;
    section_ = 0;
    digit_ = kNoDigit;
    // A new group starts below the big unit, so small units may begin again from 千: 三万五千 is 30000
    // + 5000.
    last_small_unit_ = 10000;
    last_big_unit_ = *b;
    return true;
  }
  return false;
}

// Reads the longest valid prefix. The loop goes on while characters are accepted but records value
// and end only at valid points, so a refused character ends the number without spoiling what came
// before it.
std::optional<ParsedNumber> ChineseNumberParser::parse_full_number_at_with_options(std::span<const CharToken> tokens,
                                                                                   std::size_t index,
                                                                                   bool allow_single,
                                                                                   bool allow_negative) const {
  if (index >= tokens.size()) return std::nullopt;
  std::size_t pos = index;
  const bool negative = tokens[index].ch == kFu;
  if (negative) {
    if (!allow_negative) return std::nullopt;
    ++pos;
  }
  // The window is measured from index, so a minus sign uses up one of its places.
  const std::size_t window_end = std::min(index + kWindow, tokens.size());
  if (pos >= window_end) return std::nullopt;

  FullNumberState state;
  std::optional<NumberValue> value;
  std::size_t end = pos;
  for (; pos < window_end; ++pos) {
    if (!state.push(tokens[pos].ch)) break;
    // With allow_single, one character is enough, but a longer reading still needs a unit. Without
    // it, 五 and 十 alone are rejected while 十五 passes.
    const bool valid = allow_single ? (state.count() == 1 || state.saw_unit())
                                    : (state.count() >= 2 && state.saw_unit());
    if (valid) {
      value = state.value();
      end = pos + 1;
    }
  }
  if (!value) return std::nullopt;
  return ParsedNumber{std::to_string(negative ? -*value : *value), index, end};
}

// The last digit counts in the place just below the unit before it: 三万五 is 30000 + 5 * 1000 =
// 35000. The tokens before that digit must form a full number with a unit.
std::optional<NumberValue> parse_abbr_number_range(std::span<const CharToken> tokens, std::size_t start,
                                                   std::size_t end) {
  if (!(start < end && end <= tokens.size())) return std::nullopt;
  const std::size_t len = end - start;
  if (len < 3 || len > kWindow) return std::nullopt;
  for (std::size_t i = start; i < end; ++i) {
    const char32_t c = tokens[i].ch;
    // A zero spells out the skipped places, as in 三万零五, so such a number is not an abbreviation; a
    // minus sign is not handled here either.
    if (c == kLingCircle || c == kLing || c == kFu) return std::nullopt;
  }
  const char32_t last = tokens[end - 1].ch;
  std::optional<NumberValue> a;
  if (last == kLiang) {
    a = 2;
  } else if (const auto v = plain_digit_value(last)) {
    a = *v;
  } else {
    return std::nullopt;
  }

  FullNumberState state;
  for (std::size_t i = start; i + 1 < end; ++i) {
    if (!state.push(tokens[i].ch)) return std::nullopt;
  }
  if (state.count() < 2 || !state.saw_unit()) return std::nullopt;

  NumberValue place = 0;
  switch (tokens[end - 2].ch) {
    case kWan: place = 1000; break;
    case kQian: place = 100; break;
    case kBai: place = 10; break;
    // After 十 the last digit is plain units, so 三十五 is left to the full-number reader; 亿 gets no
    // abbreviated reading.
    default: return std::nullopt;
  }
  return state.value() + *a * place;
}

std::optional<ParsedNumber> ChineseNumberParser::parse_abbr_number_at(std::span<const CharToken> tokens,
                                                                      std::size_t index) const {
  std::size_t count = 0;
  while (count < kWindow && index + count < tokens.size() && in(kAbbreviationChars, tokens[index + count].ch)) {
    ++count;
  }
  // Tries the longest span first and shortens it from the right, so the first success is the
  // longest abbreviation starting at index. With fewer than three characters the loop does not
  // run.
  for (std::size_t len = count; len >= 3; --len) {
    if (const auto v = parse_abbr_number_range(tokens, index, index + len)) {
      return ParsedNumber{std::to_string(*v), index, index + len};
    }
  }
  return std::nullopt;
}

// Reads an integer part, 点 and at least one fraction digit. The integer part is evaluated as a
// number, while the fraction is copied digit by digit with no length limit.
std::optional<ParsedNumber> ChineseNumberParser::parse_decimal_at(std::span<const CharToken> tokens,
                                                                  std::size_t index, DecimalOptions options) const {
  const bool negative = char_at(tokens, index) == kFu;
  const std::size_t d = negative ? index + 1 : index;
  if (d >= tokens.size()) return std::nullopt;

  std::string integer;
  std::size_t point = 0;
  if (tokens[d].ch == kDian) {
    if (!options.allow_leading_point) return std::nullopt;
    integer = "0";
    point = d;
  } else {
    // The integer part must reach a 点 within 32 characters.
    std::size_t p = d;
    // The extra place lets the 点 itself stand right after an integer part of the full 32
    // characters.
    const std::size_t limit = std::min(d + kWindow + 1, tokens.size());
    while (p < limit && in(kAbbreviationChars, tokens[p].ch)) ++p;
    const std::size_t len = p - d;
    if (p >= limit || tokens[p].ch != kDian || len < 1 || len > kWindow) return std::nullopt;
    point = p;
    if (len == 1) {
      const char32_t c = tokens[d].ch;
      // A lone character needs its own path because the general one below demands at least two
      // characters and a unit; zero and 两 are accepted here.
      if (const auto v = digit_value(c)) {
        integer = std::to_string(*v);
      } else if (c == kShiTen) {
        integer = "10";
      } else {
        return std::nullopt;  // 百, 千, 万 or 亿 alone
      }
    } else {
      FullNumberState state;
      for (std::size_t i = d; i < point; ++i) {
        if (!state.push(tokens[i].ch)) return std::nullopt;
      }
      if (state.count() < 2 || !state.saw_unit()) return std::nullopt;  // 二三点五
      integer = std::to_string(state.value());
    }
  }

  std::string fraction;
  std::size_t end = point + 1;
  while (end < tokens.size()) {
    const auto digit = sequence_digit(tokens[end].ch);
    if (!digit) break;
    fraction.push_back(*digit);
    ++end;
  }
  if (fraction.empty()) return std::nullopt;
  // Only a one-digit fraction is checked, since a longer one is not taken for this idiom.
  if (fraction.size() == 1 && char_at(tokens, end) == kDi) return std::nullopt;  // 一点一滴

  std::string text;
  // The 5 spare bytes cover "-", "." and the three UTF-8 bytes of 分.
  text.reserve(integer.size() + fraction.size() + 5);
  if (negative) text.push_back('-');
  text += integer;
  text.push_back('.');
  text += fraction;
  if (options.keep_fen_suffix && char_at(tokens, end) == kFen) {
    text += "分";
    ++end;
  }
  return ParsedNumber{std::move(text), index, end};
}

// Copies digits without place value, so leading zeros survive. The run has no window limit and
// ends at the first character that is not a digit.
std::optional<ParsedNumber> ChineseNumberParser::parse_digit_sequence_at(std::span<const CharToken> tokens,
                                                                         std::size_t index, std::size_t min_len,
                                                                         bool allow_liang) const {
  if (index >= tokens.size()) {
    // Past the end there are zero digits, which satisfies only a minimum of zero.
    if (min_len == 0) return ParsedNumber{"", index, index};
    return std::nullopt;
  }
  std::string digits;
  std::size_t end = index;
  for (; end < tokens.size(); ++end) {
    const char32_t c = tokens[end].ch;
    if (c == kLiang) {
      // A disallowed 两 rejects the whole run instead of ending it: 一二三两 yields nothing, not 123.
      if (!allow_liang) return std::nullopt;
      digits.push_back('2');
      continue;
    }
    const auto digit = sequence_digit(c);
    if (!digit) break;
    digits.push_back(*digit);
  }
  if (digits.size() < min_len) return std::nullopt;
  return ParsedNumber{std::move(digits), index, end};
}

}  // namespace pmx::transcribe_core::numbers
