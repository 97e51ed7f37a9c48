/*
 * Checks how transcript segments are joined into labelled lines and how text is measured. The two
 * helpers build a transcription result and hand it to merge_lines with a fixed label word, and the
 * cases compare either the joined lines or the error code. The limits on line merging and on total
 * size are both tested right at their edges.
 */
#include "ai_content/lines.hpp"

#include <gtest/gtest.h>

#include "history/records.hpp"

namespace pmx::ai_content {
namespace {

history::TranscriptionSegment segment(std::optional<std::uint8_t> speaker, std::string text,
                                      std::optional<std::string> name = std::nullopt) {
  history::TranscriptionSegment s;
  s.speaker = speaker;
  s.speaker_name = std::move(name);
  s.text = std::move(text);
  return s;
}

std::expected<std::vector<std::string>, AiContentError> merge(std::vector<history::TranscriptionSegment> segments) {
  history::TranscriptionResult t;
  t.segments = std::move(segments);
  return merge_lines(t, "发言人");
}

TEST(Lines, SizesCountAsciiAsHalves) {
  EXPECT_EQ(text_size(""), 0u);
  EXPECT_EQ(text_size("a"), 1u);
  // Halves round up: one or two ASCII bytes measure 1, three measure 2.
  EXPECT_EQ(text_size("ab"), 1u);
  EXPECT_EQ(text_size("abc"), 2u);
  EXPECT_EQ(text_size("你好"), 2u);
  EXPECT_EQ(text_size("你好ab"), 3u);
  EXPECT_EQ(lines_size({"ab", "cd"}), 3u);  // "ab\ncd": five ASCII bytes
  EXPECT_EQ(lines_size({}), 0u);
}

TEST(Lines, SegmentsMergeByLabelAndJoinByScript) {
  EXPECT_EQ(merge({segment(1, "你好"), segment(1, "world")}).value(), std::vector<std::string>{"发言人 1: 你好world"});
  EXPECT_EQ(merge({segment(1, "hello"), segment(1, "world")}).value(),
            std::vector<std::string>{"发言人 1: hello world"});
  // The middle segment is a lone ideographic space, which trims to nothing and is dropped without
  // splitting "a" from "b".
  EXPECT_EQ(merge({segment(std::nullopt, " a "), segment(std::nullopt, "\xE3\x80\x80"), segment(std::nullopt, "b")})
                .value(),
            std::vector<std::string>{"a b"});
  // Merging goes by label, not speaker number: speakers 1 and 2 share the name Ann, while the
  // unnamed speaker 2 gets a numbered label.
  EXPECT_EQ(merge({segment(1, "x", "Ann"), segment(2, "y", "Ann"), segment(2, "z")}).value(),
            (std::vector<std::string>{"Ann: x y", "发言人 2: z"}));
  EXPECT_EQ(merge({segment(1, "x"), segment(std::nullopt, "y")}).value(),
            (std::vector<std::string>{"发言人 1: x", "y"}));
}

TEST(Lines, MergingStopsAfterSize349) {
  std::string cjk_349;
  for (int i = 0; i < 349; ++i) cjk_349 += "字";
  EXPECT_EQ(merge({segment(1, cjk_349), segment(1, "尾")}).value().size(), 1u);
  // At 350 the next segment starts a new line although the label is the same.
  EXPECT_EQ(merge({segment(1, cjk_349 + "字"), segment(1, "尾")}).value().size(), 2u);
}

TEST(Lines, EmptyAndTooLongInputsFail) {
  EXPECT_EQ(merge({}).error().code(), "416003");
  EXPECT_EQ(merge({segment(1, "  "), segment(std::nullopt, "\n")}).error().code(), "416003");
  // One unlabeled line of 30000 CJK characters is accepted, 30001 is not.
  std::string text;
  for (int i = 0; i < 30000; ++i) text += "字";
  EXPECT_TRUE(merge({segment(std::nullopt, text)}).has_value());
  EXPECT_EQ(merge({segment(std::nullopt, text + "字")}).error().code(), "416004");
}

}  // namespace
}  // namespace pmx::ai_content
