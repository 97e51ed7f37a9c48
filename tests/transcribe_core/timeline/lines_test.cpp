#include "transcribe_core/timeline/lines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pmx::transcribe_core::timeline {
namespace {

struct Line {
  std::string text;
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  bool operator==(const Line&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Line& l) {
    return os << "{\"" << l.text << "\", " << l.start_ms << ", " << l.end_ms << "}";
  }
};

std::vector<Line> lines_of(const std::vector<TimedToken>& tokens, std::uint64_t end_limit = 1'000'000) {
  std::vector<Line> out;
  for (const TranscribeSegment& s : split(tokens, end_limit, std::nullopt)) {
    EXPECT_EQ(s.raw_text, s.text);
    out.push_back({s.text, s.start_ms, s.end_ms});
  }
  return out;
}

std::vector<std::string> texts_of(const std::vector<TimedToken>& tokens) {
  std::vector<std::string> out;
  for (const Line& l : lines_of(tokens)) out.push_back(l.text);
  return out;
}

// n one-character ideograph tokens, `step` ms apart, starting at 0.
std::vector<TimedToken> ideographs(std::size_t n, std::uint64_t step = 100) {
  static const char* const kChars[] = {"一", "二", "三", "四", "五", "六", "七", "八", "九", "十"};
  std::vector<TimedToken> tokens;
  for (std::size_t i = 0; i < n; ++i) tokens.push_back({kChars[i % 10], i * step});
  return tokens;
}

std::vector<std::size_t> widths_in_chars(const std::vector<std::string>& texts) {
  std::vector<std::size_t> out;
  for (const std::string& t : texts) out.push_back(t.size() / 3);  // three bytes per ideograph or "，"
  return out;
}

TEST(LineSplitTest, NothingToShowGivesNoLines) {
  EXPECT_TRUE(lines_of({}).empty());
  EXPECT_TRUE(lines_of({{" ", 0}, {"，", 10}, {" . ", 20}, {"。", 30}, {"?!", 40}}).empty());
}

TEST(LineSplitTest, LeadingDecimalPointStaysOnlyBeforeADigit) {
  EXPECT_EQ(lines_of({{".", 0}, {"5", 100}}), (std::vector<Line>{{".5", 0, 1100}}));
  EXPECT_EQ(lines_of({{".", 0}, {" 5", 100}}), (std::vector<Line>{{"5", 100, 1100}}));
}

TEST(LineSplitTest, HardBreaks) {
  struct Case {
    const char* name;
    std::vector<TimedToken> tokens;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"pause of 1200 ms is no break", {{"你", 0}, {"好", 1200}}, {"你好"}},
      {"pause of 1201 ms breaks", {{"你", 0}, {"好", 1201}}, {"你", "好"}},
      {"letters never part", {{" hel", 0}, {"lo", 5000}}, {"hello"}},
      {"digits never part", {{"12", 0}, {"34", 5000}}, {"1234"}},
      {"a leading space allows the break", {{" hello", 0}, {" world", 5000}}, {"hello", "world"}},
      {"punctuation never starts a line", {{"好", 0}, {"，", 4000}, {"。", 9000}}, {"好，。"}},
      {"full stop then a space", {{" Hi.", 0}, {" there", 100}}, {"Hi.", "there"}},
      {"decimal number", {{"3.", 0}, {"5", 100}}, {"3.5"}},
      {"abbreviation", {{" e.", 0}, {"g", 100}}, {"e.g"}},
      {"full-width question mark", {{"好", 0}, {"？", 50}, {"是", 100}}, {"好？", "是"}},
      {"full-width exclamation mark", {{"好", 0}, {"！", 50}, {"是", 100}}, {"好！", "是"}},
      {"sentence end before punctuation only", {{"好", 0}, {"。", 50}, {"！", 100}}, {"好。！"}},
  };
  for (const Case& c : cases) EXPECT_EQ(texts_of(c.tokens), c.lines) << c.name;
}

TEST(LineSplitTest, CanBreak) {
  const std::vector<TimedToken> t = {{" a", 0}, {"b", 1}, {" c", 2}, {"中", 3}, {"d", 4}, {"，", 5}, {"한", 6}, {"7", 7}};
  EXPECT_FALSE(can_break(t, 1));  // a|b
  EXPECT_TRUE(can_break(t, 2));   // b| c
  EXPECT_TRUE(can_break(t, 3));   // c|中
  EXPECT_TRUE(can_break(t, 4));   // 中|d
  EXPECT_FALSE(can_break(t, 5));  // no letter in "，"
  EXPECT_TRUE(can_break(t, 6));   // ，|한
  EXPECT_FALSE(can_break(t, 7));  // Hangul is a word character: 한|7 joins
}

TEST(LineSplitTest, WidthAndSpanLimits) {
  // Twenty ideographs spanning exactly 7000 ms: width 20.0, not cut.
  auto twenty = ideographs(20, 368);
  twenty.back().time_ms = 7000;
  EXPECT_EQ(lines_of(twenty).size(), 1U);

  auto wider = twenty;  // 20.5 wide
  wider.push_back({"a", 7000});
  EXPECT_EQ(lines_of(wider).size(), 2U);

  auto longer = twenty;  // spans 7001 ms
  longer.back().time_ms = 7001;
  EXPECT_EQ(lines_of(longer).size(), 2U);
}

TEST(LineSplitTest, CutPointsOfLongLines) {
  // A clause mark after the tenth of 24 ideographs (width 25): cut after it.
  auto with_comma = ideographs(24);
  with_comma.insert(with_comma.begin() + 10, TimedToken{"，", 950});
  EXPECT_EQ(widths_in_chars(texts_of(with_comma)), (std::vector<std::size_t>{11, 14}));

  // No punctuation: the exact middle.
  EXPECT_EQ(widths_in_chars(texts_of(ideographs(24))), (std::vector<std::size_t>{12, 12}));

  // A longer pause inside the window wins over the middle.
  auto paused = ideographs(24);
  for (std::size_t i = 16; i < paused.size(); ++i) paused[i].time_ms += 400;
  EXPECT_EQ(widths_in_chars(texts_of(paused)), (std::vector<std::size_t>{16, 8}));
}

TEST(LineSplitTest, LongWordStaysWhole) {
  const std::string word = " pneumonoultramicroscopicsilicovolcanoconiosis-and-more";
  EXPECT_EQ(texts_of({{word, 0}}), (std::vector<std::string>{word.substr(1)}));
  // Split into letter-joined tokens over ten seconds: still nowhere to break.
  EXPECT_EQ(texts_of({{" pneumonoultramicroscopic", 0}, {"silicovolcanoconiosis", 5000}, {"es", 10000}}).size(), 1U);
}

TEST(LineSplitTest, LineEnds) {
  // At most 1000 ms after the last token, never past the next line's start.
  EXPECT_EQ(lines_of({{"你", 0}, {"。", 100}, {"好", 500}, {"！", 600}, {"是", 5000}}),
            (std::vector<Line>{{"你。", 0, 500}, {"好！", 500, 1600}, {"是", 5000, 6000}}));
  // Never past the end limit.
  EXPECT_EQ(lines_of({{"你", 0}, {"好", 100}}, 700), (std::vector<Line>{{"你好", 0, 700}}));
  // A token time beyond the end limit: the line ends where it starts.
  EXPECT_EQ(lines_of({{"你", 5000}}, 4000), (std::vector<Line>{{"你", 5000, 5000}}));
  // Last token time equal to the next line's first: ends exactly there.
  EXPECT_EQ(lines_of({{"你", 0}, {"？", 2000}, {"好", 2000}}, 10000),
            (std::vector<Line>{{"你？", 0, 2000}, {"好", 2000, 3000}}));
}

TEST(LineSplitTest, SpeakerIsCopiedToEveryLine) {
  const auto lines = split(std::vector<TimedToken>{{"你", 0}, {"好", 5000}}, 10000, 3);
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0].speaker, 3U);
  EXPECT_EQ(lines[1].speaker, 3U);
}

}  // namespace
}  // namespace pmx::transcribe_core::timeline
