#include "transcribe_core/asr/token_decoder.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

namespace pmx::transcribe_core {
namespace {

// One-hot scores for the given ids: [1, ids.size(), vocab].
struct Scores {
  std::vector<float> data;
  asr::Logits3View view;

  Scores(const std::vector<std::uint64_t>& ids, std::size_t vocab) : data(ids.size() * vocab, 0.0F) {
    for (std::size_t p = 0; p < ids.size(); ++p) data[p * vocab + ids[p]] = 3.0F;
    view = {data, {1, ids.size(), vocab}};
  }
};

const std::vector<std::string> kVocab = {"<blank>", "<s>", "</s>", "he@@", "llo", "world", "\u2581he", "\u2581world",
                                         "\u2581",  "你",  "好",   "a@@",  "\u2581b", "<unk>", "<|zh|>",
                                         "lo@@",   "中"};

TEST(TokenDecoderTest, BestIdTakesTheLastOfEqualMaximaAndSkipsNan) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> data = {1, 5, 5,  nan, 2, nan,  nan, nan, nan};
  const asr::Logits3View view{data, {1, 3, 3}};
  EXPECT_EQ(TokenDecoder::best_ids(view), (std::vector<std::uint64_t>{2, 1, 0}));
  // The tie picks the reserved id 2, which the filter drops.
  const TokenDecoder decoder(kVocab, 0);
  EXPECT_EQ(decoder.decode({std::span(data).first(3), {1, 1, 3}}, 5), "");
  // An empty vocabulary axis gives id 0; no batch row gives nothing.
  EXPECT_EQ(TokenDecoder::best_ids({{}, {1, 2, 0}}), (std::vector<std::uint64_t>{0, 0}));
  EXPECT_TRUE(TokenDecoder::best_ids({{}, {0, 2, 3}}).empty());
}

TEST(TokenDecoderTest, ReservedIdsGoFirstThenTheCountMinusBiasIsKept) {
  struct Case {
    std::int32_t bias;
    std::uint64_t token_num;
    std::vector<std::uint64_t> kept;
  };
  const std::vector<std::uint64_t> ids = {7, 0, 9, 2, 11};
  for (const auto& c : std::vector<Case>{{1, 3, {7, 9}},
                                         {1, 1, {}},
                                         {1, 0, {}},
                                         {0, 3, {7, 9, 11}},
                                         {-3, 2, {7, 9}},  // a negative bias counts as 0
                                         {0, 100, {7, 9, 11}}}) {
    const TokenDecoder decoder(kVocab, c.bias);
    EXPECT_EQ(decoder.keep_ids(ids, c.token_num), c.kept) << "bias " << c.bias << " token_num " << c.token_num;
  }
  // Out-of-vocabulary ids count towards the limit but are not written.
  const TokenDecoder decoder(kVocab, 0);
  EXPECT_EQ(decoder.join(std::vector<std::uint64_t>{500, 9, 10}), "你 好");
  EXPECT_EQ(decoder.keep_ids(std::vector<std::uint64_t>{500, 9, 10}, 2), (std::vector<std::uint64_t>{500, 9}));
}

TEST(TokenDecoderTest, JoinsByWordStartOrContinuation) {
  struct Case {
    std::vector<std::uint64_t> ids;
    std::string text;
  };
  const TokenDecoder decoder(kVocab, 0);
  for (const auto& c : std::vector<Case>{
           {{3, 4, 5}, "hello world"},    // he@@ llo world
           {{3}, "he"},                    // a trailing @@ is dropped too
           {{6, 4, 7}, " hello world"},   // ▁he llo ▁world keeps its leading space
           {{8}, " "},                     // ▁ alone
           {{9, 10}, "你 好"},             // characters are spaced, not run together
           {{11, 12}, "a@@ b"},           // ▁ anywhere selects the word-start form
           {{9, 13, 10}, "你 好"},         // <unk> is not written
           {{1, 9, 14, 10, 2}, "你 好"},   // nor <s>, </s> or a <|…|> special
           {{6, 13, 7}, " he world"},     // in the word-start form neither
           {{15, 16}, "lo 中"},           // a piece before a Chinese character ends the word
           {{15, 4, 16}, "lollo 中"},
           {{}, ""},
       }) {
    EXPECT_EQ(decoder.join(c.ids), c.text);
    Scores scores(c.ids, kVocab.size());
    EXPECT_EQ(decoder.decode(scores.view, c.ids.size()), c.text);
  }
}

TEST(TokenDecoderTest, LoadsTokensJsonAndReportsBadFiles) {
  const auto dir = std::filesystem::path(::testing::TempDir()) / "token_decoder_test";
  std::filesystem::create_directories(dir);
  const auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return dir / name;
  };
  auto decoder = TokenDecoder::create(write("ok.json", R"(["<blank>","<s>","</s>","你","好"])"), 1);
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  EXPECT_EQ(decoder->vocabulary_size(), 5U);
  EXPECT_EQ(decoder->predictor_bias(), 1);
  Scores scores({3, 4, 2}, 5);
  EXPECT_EQ(decoder->decode(scores.view, 3), "你 好");

  auto empty = TokenDecoder::create(write("empty.json", "[]"), 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->decode(scores.view, 3), "");

  for (const char* bad : {R"({"a": 1})", "[1, 2]", R"([["a"]])", "not json"}) {
    auto r = TokenDecoder::create(write("bad.json", bad), 0);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with("解析 tokens.json 失败: ")) << r.error();
  }
  auto missing = TokenDecoder::create(dir / "missing.json", 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().starts_with("读取 tokens.json 失败: ")) << missing.error();
  auto not_utf8 = TokenDecoder::create(write("latin1.json", "[\"\xe9\"]"), 0);
  ASSERT_FALSE(not_utf8.has_value());
  EXPECT_TRUE(not_utf8.error().starts_with("读取 tokens.json 失败: ")) << not_utf8.error();
}

}  // namespace
}  // namespace pmx::transcribe_core
