// Word splitting, boundaries, merging and the batch loop, driven by a scripted
// inference instead of a model.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "transcribe_core/punctuation_engine/add_punctuation.hpp"

namespace pmx::transcribe_core::punctuation {
namespace {

// A class id is an index into this list. Ids 0 and 1 add no mark to the text, and "、" has id 5,
// which the tests write as a plain number.
const PunctuationTable kTable({"<unk>", "_", "，", "。", "？", "、"});
constexpr std::uint64_t kNone = 1, kComma = 2, kStop = 3, kQuestion = 4;

// Each test word's id is also the class the scripted model predicts for it:
// "x" nothing, "c" a comma, "p" a full stop, "q" a question mark.
const Vocabulary kVocabulary{{"<unk>", 0}, {"x", 1}, {"c", 2}, {"p", 3}, {"q", 4}};

// Returns the ids it was given as the predicted classes, so a test chooses the marks by choosing
// the words. It must be passed with `std::ref`, or `sizes` would grow in a copy.
struct ScriptedModel {
  // Shows how many carried words were fed again along with each new batch.
  std::vector<std::size_t> sizes;  // word count of each inference
  std::expected<std::vector<std::uint64_t>, std::string> operator()(std::span<const std::int32_t> ids) {
    sizes.push_back(ids.size());
    std::vector<std::uint64_t> out(ids.begin(), ids.end());
    return out;
  }
};

std::string words_text(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

std::vector<std::string> repeat(const std::string& word, std::size_t n) { return std::vector<std::string>(n, word); }

// ASCII characters stay together until a space or a non-ASCII character, and each non-ASCII
// character is a word of its own. That is why "hello," keeps its comma while "café" splits into
// "caf" and "é".
TEST(PunctuationWordsTest, SplitsAsciiRunsAndEveryOtherCharacter) {
  struct Case {
    std::string text;
    std::vector<Word> words;
  };
  // The flag tells whether a separator stood before the word. It is false for the first word even
  // after leading spaces, as in "  café au", and for words that touched in the text, such as 你 in
  // "ab你cd".
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\n\u3000", {}},
      {"hello, 世界 ok", {{"hello,", false}, {"世", true}, {"界", false}, {"ok", true}}},
      {"ab你cd", {{"ab", false}, {"你", false}, {"cd", false}}},
      {"  café au", {{"caf", false}, {"é", false}, {"au", true}}},
      {"a\u3000b", {{"a", false}, {"b", true}}},  // ideographic space separates too
      {"你好！", {{"你", false}, {"好", false}, {"！", false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

TEST(PunctuationWordsTest, MalformedUtf8BytesAreKeptAsWords) {
  const std::string text = "ab\xff\xe4\xbd";  // a stray byte and a truncated character
  const auto words = split_words(text);
  std::string joined;
  for (const auto& w : words) joined += w.text;
  // The input has no separators, so joining the words must give back its exact bytes, invalid ones
  // included.
  EXPECT_EQ(joined, text);
}

TEST(PunctuationWordsTest, AsciiWordsAreLookedUpInLowerCase) {
  const std::vector<Word> words = {{"X", false}, {"Python", true}, {"iPhone", true}, {"OK", true}, {"你", true}};
  const Vocabulary vocabulary{{"<unk>", 0}, {"x", 1}, {"python", 2}, {"iphone", 3}, {"ok", 4}, {"你", 5}};
  // Lower case is used for the lookup only: "Python" finds "python" and gets id 2.
  EXPECT_EQ(words_to_ids(words, vocabulary), (std::vector<std::int32_t>{1, 2, 3, 4, 5}));
  // The text keeps its case.
  EXPECT_EQ(merge_words_with_punc(words, std::vector<std::uint64_t>{}, kTable), "X Python iPhone OK你");
}

TEST(PunctuationWordsTest, UnknownWordsTakeTheUnkId) {
  const std::vector<Word> words = {{"x", false}, {"zzz", true}, {"<unk>", true}};
  // "zzz" is not in the vocabulary and gets the id of "<unk>", the same id as the literal word
  // "<unk>".
  EXPECT_EQ(words_to_ids(words, kVocabulary), (std::vector<std::int32_t>{1, 0, 0}));
  // Without a "<unk>" entry the fallback is "unk", here 7, and without either it is 0.
  EXPECT_EQ(words_to_ids(words, Vocabulary{{"x", 1}, {"unk", 7}}), (std::vector<std::int32_t>{1, 7, 7}));
  EXPECT_EQ(words_to_ids(words, Vocabulary{}), (std::vector<std::int32_t>{0, 0, 0}));
}

TEST(PunctuationWordsTest, BatchesOfTwentyWithAShorterLastOne) {
  // 45 words split into 20, 20 and 5.
  std::vector<Word> words(45, Word{"x", true});
  const auto batches = split_words_to_batches(words, kBatchSize);
  ASSERT_EQ(batches.size(), 3U);
  EXPECT_EQ(batches[2].size(), 5U);
  // Empty input still gives one batch, while exactly 20 words give one batch with no empty one
  // after it.
  EXPECT_EQ(split_words_to_batches({}, kBatchSize).size(), 1U);
  EXPECT_EQ(split_words_to_batches(std::vector<Word>(20, Word{"x", true}), kBatchSize).size(), 1U);
}

// A boundary is the index of the word that ends a sentence; words after it are carried into the
// next inference. The first two positions and the last one don't qualify, so with three ids no
// position is left.
TEST(PunctuationBoundaryTest, FullStopsWinCommasNeedALongSentence) {
  // Lets each row name its ids inline as a vector.
  auto ids = [](std::initializer_list<std::uint64_t> v) { return std::vector<std::uint64_t>(v); };
  struct Case {
    const char* name;
    std::vector<std::uint64_t> ids;
    std::size_t word_count;
    std::optional<std::size_t> boundary;
  };
  // `word_count` is passed apart from the ids, so six ids can stand for a long cache. With commas
  // at 2 and 4, a count of 200 gives no boundary and 201 gives 4. A full stop at 2 wins over a
  // comma at 4 because stops are looked for first.
  const std::vector<Case> cases = {
      {"too few ids", ids({kNone, kNone, kStop}), 3, std::nullopt},
      {"last position never", ids({kNone, kNone, kNone, kNone, kStop}), 5, std::nullopt},
      {"first two never", ids({kStop, kQuestion, kNone, kNone, kNone}), 5, std::nullopt},
      {"third position", ids({kNone, kNone, kQuestion, kNone, kNone}), 5, 2},
      {"rightmost stop", ids({kNone, kNone, kStop, kNone, kStop, kNone, kNone}), 7, 4},
      {"stop left of comma wins", ids({kNone, kNone, kStop, kNone, kComma, kNone}), 6, 2},
      {"comma, short", ids({kNone, kNone, kComma, kNone, kComma, kNone}), 200, std::nullopt},
      {"comma, long: the last one", ids({kNone, kNone, kComma, kNone, kComma, kNone}), 201, 4},
      {"marks outside the table", ids({9, 9, 9, 9, 9}), 300, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(find_sentence_boundary(c.word_count, c.ids, kTable, kCacheLimit), c.boundary) << c.name;
  // With an empty table no id maps to a mark, so id 3 no longer ends a sentence.
  EXPECT_EQ(find_sentence_boundary(5, ids({kNone, kNone, kStop, kNone, kNone}), PunctuationTable{}, kCacheLimit),
            std::nullopt);
}

// A space survives only if the input had one and both neighbours are from a script written with
// spaces. "café au" keeps its space because é counts as such a script, while Thai, kana and
// Chinese neighbours lose theirs.
TEST(PunctuationMergeTest, SpacesOnlyBetweenWordsOfSpacedScripts) {
  struct Case {
    std::string text;
    std::vector<std::uint64_t> ids;
    std::string merged;
  };
  // The id list may be shorter than the word list; words beyond its end get no mark. "hello,world"
  // is a single word, since its comma is ASCII, and comes through untouched.
  const std::vector<Case> cases = {
      {"hello world", {}, "hello world"},
      {"你 好", {}, "你好"},
      {"你 hello", {}, "你hello"},
      {"hello 你", {}, "hello你"},
      {"hello world", {kComma, kNone}, "hello, world"},  // the mark does not count
      {"café au", {}, "café au"},
      {"ไทย ภาษา", {}, "ไทยภาษา"},
      {"カナ ok", {}, "カナok"},
      {"。 hello", {}, "。hello"},
      {"hello,world", {}, "hello,world"},
      {"a b c", {kStop, 0, 99}, "a. b c"},  // <unk> and unknown classes add nothing
  };
  for (const auto& c : cases) EXPECT_EQ(merge_words_with_punc(split_words(c.text), c.ids, kTable), c.merged) << c.text;
  // `kNoMark` is the id for a word that was given no prediction, and it adds nothing.
  EXPECT_EQ(merge_words_with_punc(split_words("a b"), std::vector<std::uint64_t>{kNoMark, kNoMark}, kTable), "a b");
}

// The table stores full-width marks, and the word before the mark decides which form is written:
// ASCII after English letters or digits, full-width after Chinese.
TEST(PunctuationMergeTest, AMarkTakesTheFormOfTheWordItFollows) {
  struct Case {
    const char* language;
    std::string text;
    std::vector<std::uint64_t> ids;
    std::string merged;
  };
  // An ASCII mark also keeps the space after it, even before Chinese: "hello 你 好" becomes "hello,
  // 你好。", although without the mark it would be "hello你好". A full-width mark takes no space, as in
  // "你好，hello?". The enumeration mark, id 5, turns into a plain comma after English.
  const std::vector<Case> cases = {
      {"English", "hello world how are you", {kNone, kComma, kNone, kNone, kQuestion}, "hello world, how are you?"},
      {"English", "so yes ok", {kStop, kComma, kNone}, "so. yes, ok"},
      {"English, digits", "at 5 then", {kNone, kComma, kNone}, "at 5, then"},
      {"English, enumeration", "a b", {5, kNone}, "a, b"},
      {"Chinese", "你 好 世 界 吗", {kNone, kComma, kNone, kStop, kQuestion}, "你好，世界。吗？"},
      {"mixed, English then Chinese", "hello 你 好", {kComma, kNone, kStop}, "hello, 你好。"},
      {"mixed, Chinese then English", "你 好 hello", {kNone, kComma, kQuestion}, "你好，hello?"},
      {"mixed, Python", "用 Python 写", {kNone, kComma, kStop}, "用Python, 写。"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(merge_words_with_punc(split_words(c.text), c.ids, kTable), c.merged) << c.language << ": " << c.text;
}

// "," and "?" in a punctuation list are treated as "，" and "？", so boundaries and endings work the
// same for either spelling.
TEST(PunctuationMergeTest, AsciiMarksOfAListCountAsFullWidth) {
  const PunctuationTable ascii({"<unk>", "_", ",", "。", "?", "、"});
  EXPECT_EQ(ascii.marks(), kTable.marks());
  auto ids = [](std::initializer_list<std::uint64_t> v) { return std::vector<std::uint64_t>(v); };
  EXPECT_EQ(find_sentence_boundary(5, ids({kNone, kNone, kQuestion, kNone, kNone}), ascii, kCacheLimit), 2U);
  EXPECT_EQ(find_sentence_boundary(201, ids({kNone, kNone, kComma, kNone, kNone}), ascii, kCacheLimit), 2U);
  // The comma after 好 is written full-width although the list has the ASCII one, and the ending
  // step then replaces it with "。".
  EXPECT_EQ(ensure_ending_period(merge_words_with_punc(split_words("你 好"), ids({kNone, kComma}), ascii),
                                 ascii.period_id(), ascii),
            "你好。");
}

TEST(PunctuationMergeTest, EndingPeriodIsSettled) {
  // A final comma or enumeration mark is replaced, while "。", "？" and the ASCII "?", "!" and "."
  // are kept. The full-width "！" does not count as an ending, so "。" is added after it. Empty text
  // stays empty. The last word alone decides between "." and "。", as "hello 你好" and "你好 hello"
  // show.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},           {"好，", "好。"},    {"好、", "好。"},   {"好。", "好。"}, {"好？", "好？"},
      {"好！", "好！。"}, {"ok!", "ok!"},   {"ok.", "ok."},   {"好", "好。"},
      // After an English word the sentence ends in ".".
      {"hello", "hello."}, {"hello,", "hello."}, {"hello?", "hello?"}, {"你好 hello", "你好 hello."},
      {"hello 你好", "hello 你好。"}, {"hello 你好，", "hello 你好。"}, {"R2", "R2."},
  };
  for (const auto& [text, settled] : cases) EXPECT_EQ(ensure_ending_period(text, kTable.period_id(), kTable), settled);
  // "." in a list is not taken for "。", so this table has no period of its own and reports the
  // default id.
  const PunctuationTable dotted({"_", "."});
  EXPECT_EQ(dotted.period_id(), kDefaultPeriodId);
  EXPECT_EQ(ensure_ending_period("好", dotted.period_id(), dotted), "好。");  // id 3 is not in the table
  EXPECT_EQ(ensure_ending_period("ok", dotted.period_id(), dotted), "ok.");
  EXPECT_EQ(ensure_ending_period("ok", 1, dotted), "ok.");
  // Index 0 is a valid answer and must not be mistaken for "not found".
  EXPECT_EQ(PunctuationTable({"。", "_"}).period_id(), 0U);
}

TEST(PunctuationMergeTest, BestClassPrefersTheLastOfEqualScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The two highest scores are equal at 1 and 2, and the later index wins. The NaN rows fit the
  // same scan, with a score that can't be ordered treated as equal: {nan, 1, 0} moves on to 1 and
  // stays there, and {1, nan} moves on to 1.
  EXPECT_EQ(best_class(std::vector<float>{2, 5, 5, 1}), 2U);
  EXPECT_EQ(best_class(std::vector<float>{nan, 1, 0}), 1U);
  EXPECT_EQ(best_class(std::vector<float>{1, nan}), 1U);
  // With no scores there is nothing to compare and the answer is class 0.
  EXPECT_EQ(best_class(std::vector<float>{}), 0U);
}

TEST(AddPunctuationTest, BlankTextIsReturnedWithoutInference) {
  ScriptedModel model;
  // The text comes back exactly as given, spaces included, and `sizes` stays empty because the
  // model is not called.
  for (std::string text : {"", "   ", "\t\u3000 "}) EXPECT_EQ(add_punctuation(text, kVocabulary, kTable, std::ref(model)), text);
  EXPECT_TRUE(model.sizes.empty());
}

// 20 words fill exactly one batch, which is also the last one, so nothing is carried over. The
// full stop at index 5 is written in place, and the comma predicted after the final word is turned
// into the closing period.
TEST(AddPunctuationTest, ShortTextIsOneInferenceAndFullyOutput) {
  ScriptedModel model;
  auto words = repeat("x", 20);
  words[5] = "p";
  words[19] = "c";
  const auto out = add_punctuation(words_text(words), kVocabulary, kTable, std::ref(model));
  EXPECT_EQ(model.sizes, (std::vector<std::size_t>{20}));
  EXPECT_EQ(out, "x x x x x p. x x x x x x x x x x x x x c.");
}

TEST(AddPunctuationTest, InferenceFailureEndsTheCall) {
  int calls = 0;
  // The first call returns 20 empty marks, one per word of its batch, so no boundary is found and
  // all 20 words wait. The second call, for the whole 30 words, fails.
  auto failing = [&](std::span<const std::int32_t>) -> std::expected<std::vector<std::uint64_t>, std::string> {
    if (++calls == 2) return std::unexpected(std::string("标点模型推理失败: boom"));
    return std::vector<std::uint64_t>(20, kNone);
  };
  // The error comes back unchanged, and no text from the first batch is returned with it.
  EXPECT_EQ(add_punctuation(words_text(repeat("x", 30)), kVocabulary, kTable, failing),
            std::unexpected(std::string("标点模型推理失败: boom")));
  // The failed inference is not tried again.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace pmx::transcribe_core::punctuation
