#pragma once
// Reads Chinese numerals from character tokens: full numbers with units,
// abbreviated numbers (三万五), decimals (三点五) and digit-by-digit runs (幺二零).
// Positions are token indices; the parser never looks at byte offsets.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "transcribe_core/numbers/types.hpp"

namespace pmx::transcribe_core::numbers {

// Values stay far below 2^63: at most 32 characters and strictly falling big units.
using NumberValue = std::int64_t;

struct ParsedNumber {
  std::string text;       // ASCII digits, with "-" and "." where they apply
  std::size_t start = 0;  // first token read, the minus sign included
  std::size_t end = 0;    // token after the last one read
};

// Accumulator for full numbers: pending digit, groups below and above 万/亿.
class FullNumberState {
 public:
  // Offers one character; true when it was taken. Every call counts.
  bool push(char32_t c);

  NumberValue value() const { return total_ + section_ + (digit_ == kNoDigit ? 0 : digit_); }
  std::size_t count() const { return count_; }
  bool saw_unit() const { return saw_unit_; }

 private:
  static constexpr NumberValue kNoDigit = -1;

  NumberValue digit_ = kNoDigit;  // pending digit not yet multiplied by a unit
  NumberValue total_ = 0;
  NumberValue section_ = 0;
  NumberValue last_small_unit_ = 10000;
  NumberValue last_big_unit_ = std::numeric_limits<NumberValue>::max();
  std::size_t count_ = 0;
  bool saw_unit_ = false;
};

struct DecimalOptions {
  bool allow_leading_point = false;  // 点五 reads as 0.5
  bool keep_fen_suffix = false;      // 三点五分 reads as 3.5分
};

// The value of an abbreviated number taking exactly tokens [start, end), or none.
std::optional<NumberValue> parse_abbr_number_range(std::span<const CharToken> tokens, std::size_t start,
                                                   std::size_t end);

class ChineseNumberParser {
 public:
  std::optional<ParsedNumber> parse_full_number_at_with_options(std::span<const CharToken> tokens,
                                                                std::size_t index, bool allow_single,
                                                                bool allow_negative) const;
  std::optional<ParsedNumber> parse_abbr_number_at(std::span<const CharToken> tokens, std::size_t index) const;
  std::optional<ParsedNumber> parse_decimal_at(std::span<const CharToken> tokens, std::size_t index,
                                               DecimalOptions options) const;
  std::optional<ParsedNumber> parse_digit_sequence_at(std::span<const CharToken> tokens, std::size_t index,
                                                      std::size_t min_len, bool allow_liang) const;
};

}  // namespace pmx::transcribe_core::numbers
