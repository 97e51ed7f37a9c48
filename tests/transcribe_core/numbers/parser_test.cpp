/*
 * Checks the number parser directly on tokens, looking at both the text of a reading and the index
 * where it stops. Most readings sit in one table: a row names an entry point, run tokenizes the
 * input and calls it with fixed options from index 0, and the test body compares the result. The
 * tests after the table cover what its rows can't express, such as the running state of a full
 * number, other option values, other start indexes and very long input.
 */
#include "transcribe_core/numbers/parser.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transcribe_core/numbers/token.hpp"

namespace pmx::transcribe_core::numbers {
namespace {

// Names an entry point together with its fixed options, so one method can appear twice, as the two
// digit sequence values do.
enum class Call { Full, Abbr, Decimal, DecimalLeadingPoint, DigitSequence, DigitSequenceLiang };

struct ParserCase {
  Call call;
  std::string input;
  std::optional<std::string> text;  // none: no result
  std::size_t end = 0;              // token index after the reading
};

// Builds a fresh parser and token list per case. The result is returned by value after both are
// gone, so it must own its text.
std::optional<ParsedNumber> run(const ParserCase& c) {
  const ChineseNumberParser parser;
  const auto tokens = tokenize(c.input);
  switch (c.call) {
    // The first flag accepts a lone digit as a number and the second accepts a leading 负. With the
    // second off, 负五 gives no result.
    case Call::Full: return parser.parse_full_number_at_with_options(tokens, 0, true, false);
    case Call::Abbr: return parser.parse_abbr_number_at(tokens, 0);
    case Call::Decimal: return parser.parse_decimal_at(tokens, 0, {});
    case Call::DecimalLeadingPoint: return parser.parse_decimal_at(tokens, 0, {.allow_leading_point = true});
    // The 3 is the shortest run accepted, so 幺三八零 is read and 一二 is refused. The last flag decides
    // whether 两 counts as a digit.
    case Call::DigitSequence: return parser.parse_digit_sequence_at(tokens, 0, 3, false);
    case Call::DigitSequenceLiang: return parser.parse_digit_sequence_at(tokens, 0, 3, true);
  }
  // The switch covers the enumerators; this return serves a value outside them and keeps each path
  // returning something.
  return std::nullopt;
}

class ParserTable : public testing::TestWithParam<ParserCase> {};

TEST_P(ParserTable, ReadsFromIndexZero) {
  const auto& c = GetParam();
  const auto result = run(c);
  if (!c.text) {
    // The streamed message is evaluated only on failure, which is when result holds a value, so
    // reading its text here is valid.
    EXPECT_FALSE(result.has_value()) << c.input << " gave " << result->text;
    return;
  }
  // A fatal check, because the lines below dereference result.
  ASSERT_TRUE(result.has_value()) << c.input;
  EXPECT_EQ(result->text, *c.text) << c.input;
  EXPECT_EQ(result->start, 0u);
  EXPECT_EQ(result->end, c.end) << c.input;
}

// The same input can differ by entry point. Full reads 三万五 as 30005, the five being units; Abbr
// reads it as 35000, the five filling the place just below 万. The end index shows where a reading
// gave up: 三百二千 yields 302 and end 3, since 千 cannot follow 百 and stays unread. 一点一滴 is no
// decimal, but with a second digit 一点一二滴 is 1.12 and stops before 滴.
INSTANTIATE_TEST_SUITE_P(
    Readings, ParserTable,
    testing::Values(
        ParserCase{Call::Full, "一千零五", "1005", 4}, ParserCase{Call::Full, "二十三", "23", 3},
        ParserCase{Call::Full, "三万零五百", "30500", 5}, ParserCase{Call::Full, "一亿二千万", "120000000", 5},
        ParserCase{Call::Full, "一万亿", "10000", 2}, ParserCase{Call::Full, "三万五", "30005", 3},
        ParserCase{Call::Full, "负五", std::nullopt}, ParserCase{Call::Full, "零五", "0", 1},
        ParserCase{Call::Full, "三五", "3", 1}, ParserCase{Call::Full, "百", std::nullopt},
        ParserCase{Call::Full, "十十", "10", 1}, ParserCase{Call::Full, "十五", "15", 2},
        ParserCase{Call::Full, "一百零十", "110", 4}, ParserCase{Call::Full, "三百二千", "302", 3},
        ParserCase{Call::Full, "两千", "2000", 2}, ParserCase{Call::Full, "万", std::nullopt},
        ParserCase{Call::Abbr, "三百五十", "350", 3}, ParserCase{Call::Abbr, "三万五", "35000", 3},
        ParserCase{Call::Abbr, "一千二", "1200", 3}, ParserCase{Call::Abbr, "两百五", "250", 3},
        ParserCase{Call::Abbr, "一百一", "110", 3}, ParserCase{Call::Abbr, "一万二千三", "12300", 5},
        ParserCase{Call::Abbr, "三十五", std::nullopt}, ParserCase{Call::Abbr, "三亿五", std::nullopt},
        ParserCase{Call::Abbr, "三万零五", std::nullopt},
        ParserCase{Call::Decimal, "负三点五", "-3.5", 4}, ParserCase{Call::Decimal, "两点五", "2.5", 3},
        ParserCase{Call::Decimal, "点五", std::nullopt}, ParserCase{Call::DecimalLeadingPoint, "点零五", "0.05", 3},
        ParserCase{Call::Decimal, "一点一滴", std::nullopt}, ParserCase{Call::Decimal, "一点一二滴", "1.12", 4},
        ParserCase{Call::Decimal, "二三点五", std::nullopt}, ParserCase{Call::Decimal, "一百二十点五", "120.5", 6},
        ParserCase{Call::Decimal, "十点幺", "10.1", 3}, ParserCase{Call::Decimal, "百点五", std::nullopt},
        ParserCase{Call::Decimal, "三点两", std::nullopt}, ParserCase{Call::Decimal, "三点", std::nullopt},
        ParserCase{Call::Decimal, "负负三点五", std::nullopt},
        ParserCase{Call::DigitSequence, "幺三八零", "1380", 4}, ParserCase{Call::DigitSequence, "一两三", std::nullopt},
        ParserCase{Call::DigitSequenceLiang, "一两三", "123", 3}, ParserCase{Call::DigitSequence, "一二", std::nullopt},
        ParserCase{Call::DigitSequence, "〇一二号", "012", 3}));

// A refused character still raises the count but leaves the value alone. Of the six pushes three
// are accepted, and they build 3, then 3 x 100 = 300, then 300 x 10000 = 3000000.
TEST(FullNumberState, CountsRefusedPushesAndKeepsValue) {
  FullNumberState state;
  EXPECT_TRUE(state.push(U'三'));
  EXPECT_FALSE(state.push(U'五'));  // two digits in a row
  EXPECT_EQ(state.count(), 2u);
  EXPECT_FALSE(state.saw_unit());
  EXPECT_EQ(state.value(), 3);
  EXPECT_TRUE(state.push(U'百'));
  EXPECT_TRUE(state.push(U'万'));
  EXPECT_FALSE(state.push(U'万'));  // big units must fall
  EXPECT_FALSE(state.push(U'点'));
  EXPECT_TRUE(state.saw_unit());
  EXPECT_EQ(state.count(), 6u);
  EXPECT_EQ(state.value(), 3000000);
}

// With the negative flag on, 负 is part of the reading, so the end index is 4 for three number
// characters plus the sign.
TEST(ChineseNumberParser, NegativeFullNumberOnlyWhenAllowed) {
  const ChineseNumberParser parser;
  const auto tokens = tokenize("负二十三");
  EXPECT_FALSE(parser.parse_full_number_at_with_options(tokens, 0, true, false));
  const auto negative = parser.parse_full_number_at_with_options(tokens, 0, true, true);
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->text, "-23");
  EXPECT_EQ(negative->end, 4u);
  // Without single readings, a lone digit is no number.
  const auto five = tokenize("五个");
  EXPECT_FALSE(parser.parse_full_number_at_with_options(five, 0, false, false));
  // A start index beyond the tokens gives an empty result, not an error.
  EXPECT_FALSE(parser.parse_full_number_at_with_options(five, 7, true, false));
}

TEST(ChineseNumberParser, DecimalKeepsFenSuffixOnlyWhenAsked) {
  const ChineseNumberParser parser;
  const auto tokens = tokenize("三点五分");
  EXPECT_EQ(parser.parse_decimal_at(tokens, 0, {})->text, "3.5");
  // Keeping 分 moves the end from 3 to 4, so a caller that copies the rest of the text from end
  // does not write it twice.
  const auto kept = parser.parse_decimal_at(tokens, 0, {.keep_fen_suffix = true});
  EXPECT_EQ(kept->text, "3.5分");
  EXPECT_EQ(kept->end, 4u);
}

// The input has 41 tokens, forty 零 and one 五. A full reading is over after the first 零. A decimal
// whose point comes only after forty digits is refused. A digit sequence is not held to such a
// length and takes all 41.
TEST(ChineseNumberParser, ReadingsStopAtThirtyTwoTokens) {
  const ChineseNumberParser parser;
  std::string long_run;
  for (int i = 0; i < 40; ++i) long_run += "零";
  const auto tokens = tokenize(long_run + "五");
  const auto full = parser.parse_full_number_at_with_options(tokens, 0, true, false);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->end, 1u);
  EXPECT_FALSE(parser.parse_decimal_at(tokenize(long_run + "点五"), 0, {}));
  EXPECT_EQ(parser.parse_digit_sequence_at(tokens, 0, 3, false)->text.size(), 41u);
  // Starting exactly at the end with a minimum length of 0 succeeds with empty text, so with that
  // minimum a caller can't take a result as proof that digits were found.
  EXPECT_EQ(parser.parse_digit_sequence_at(tokens, 41, 0, false)->text, "");
}

}  // namespace
}  // namespace pmx::transcribe_core::numbers
