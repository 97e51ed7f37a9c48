/*
 * Finds spoken or written IPv4 addresses: four octets with 点 or '.' between them. read_octet reads
 * each octet in two ways and keeps the one reaching further, and the rule then checks what stands
 * before and after the address, so that pieces glued to longer codes or numbers are left alone.
 */
#include <algorithm>

#include "transcribe_core/numbers/rule/core_rules.hpp"
#include "transcribe_core/numbers/rule/vocabulary.hpp"

namespace pmx::transcribe_core::numbers {

using namespace vocab;
using namespace rule_support;

namespace {

constexpr std::size_t kMaxOctetDigits = 3;
// 二百五十五 takes five tokens, so numerals up to 255 in that form fit.
constexpr std::size_t kMaxOctetNumeral = 6;
constexpr std::uint32_t kMaxOctet = 255;

bool is_separator(char32_t c) { return c == kDian || c == U'.'; }

// Characters that glue onto an address and make it part of a longer token.
bool is_address_neighbour(char32_t c) {
  return is_ascii_digit(c) || is_address_numeral(c) || is_ascii_letter(c) || c == U'-' || c == U'_';
}

std::optional<char> octet_digit(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<char>(c);
  return sequence_digit(c);
}

// One address part; end is the token index after it, where the next separator is expected.
struct Octet {
  std::string text;
  std::uint32_t value = 0;
  std::size_t end = 0;
  bool digit_by_digit = false;  // read digit by digit, more than one token
};

std::optional<Octet> read_octet(const NormalizeContext& context, std::size_t p) {
  const auto& tokens = context.tokens;
  // Digit by digit, as written: 零一零 stays 010.
  std::optional<Octet> digits;
  {
    std::string text;
    std::size_t q = p;
    while (q < tokens.size() && q - p < kMaxOctetDigits) {
      const auto d = octet_digit(tokens[q].ch);
      if (!d) break;
      text.push_back(*d);
      ++q;
    }
    if (!text.empty()) {
      // The loop stops at three digits, so the conversion cannot overflow.
      const auto value = static_cast<std::uint32_t>(std::stoul(text));
      digits = Octet{text, value, q, q - p >= 2};
    }
  }
  // As a number with units: the longest run the accumulator takes whole, at most 255.
  std::optional<Octet> full;
  if (char_at(context, p) != kFu) {
    FullNumberState state;
    // An invalid or too large prefix does not end the loop; full keeps the last prefix that
    // passed, so 一百六十八 moves on from 1 to 168.
    for (std::size_t q = p; q < tokens.size() && q - p < kMaxOctetNumeral; ++q) {
      if (!is_numeral_char(tokens[q].ch) || !state.push(tokens[q].ch)) break;
      const bool valid = state.count() == 1 || state.saw_unit();
      if (valid && state.value() <= kMaxOctet) {
        full = Octet{std::to_string(state.value()), static_cast<std::uint32_t>(state.value()), q + 1, false};
      }
    }
  }
  std::optional<Octet> chosen;
  if (digits && full) {
    // Further reach wins and a tie goes to the digits: for 一九二 the digits cover three tokens
    // against one, for 一百六十八 the numeral covers five against one.
    chosen = full->end > digits->end ? std::move(full) : std::move(digits);
  } else {
    chosen = digits ? std::move(digits) : std::move(full);
  }
  // There is no fallback to the shorter reading: 三零零 reads as 300 and ends the attempt.
  if (!chosen || chosen->value > kMaxOctet) return std::nullopt;
  return chosen;
}

}  // namespace

void IpRule::find(const NormalizeContext& context, std::vector<Candidate>& out) const {
  const auto& tokens = context.tokens;
  const auto separators =
      std::count_if(tokens.begin(), tokens.end(), [](const CharToken& t) { return is_separator(t.ch); });
  if (separators < 3) return;
  for (std::size_t s = 0; s < tokens.size(); ++s) {
    const char32_t first = tokens[s].ch;
    if (!is_ascii_digit(first) && !is_address_numeral(first)) continue;
    // Without this, 一九二 would be tried again from 九 and from 二.
    if (s > 0 && is_address_neighbour(tokens[s - 1].ch)) continue;

    std::string text;
    std::size_t p = s;
    bool any_digit_by_digit = false;
    bool complete = true;
    for (int k = 0; k < 4; ++k) {
      const auto octet = read_octet(context, p);
      if (!octet) {
        complete = false;
        break;
      }
      if (k > 0) text.push_back('.');
      text += octet->text;
      any_digit_by_digit = any_digit_by_digit || octet->digit_by_digit;
      p = octet->end;
      if (k < 3) {
        if (!is_separator(char_at(context, p))) {
          complete = false;
          break;
        }
        ++p;
      }
    }
    // At least one octet must be given as two or more single digits; 三点五点一点二 alone is not taken
    // for an address.
    if (!complete || !any_digit_by_digit) continue;
    const char32_t after = char_at(context, p);
    // A separator or digit after the fourth octet means the text goes on.
    if (is_separator(after) || is_address_neighbour(after)) continue;
    emit(context, out, s, p, std::move(text));
  }
}

}  // namespace pmx::transcribe_core::numbers
