/*
 * Checks the reading of a model's YAML configuration and of its token list. Configurations are
 * mostly built in memory by adding text to one valid front-end block and then parsed; the result
 * is either typed settings or an error message. The cases separate required fields from optional
 * ones, an absent value from an empty one, and one document from several. The file loaders add a
 * prefix that tells a failed read from a failed parse.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/scratch_dir.hpp"
#include "transcribe_core/model/config_loader.hpp"
#include "transcribe_core/model/tokens.hpp"
#include "transcribe_core/support/test_data.hpp"

namespace pmx::transcribe_core {
namespace {

// The text ends inside frontend_conf, so an appended line indented by two spaces still belongs to
// that map, while an unindented one starts a new top-level key. It names no dither, which lets the
// tests see the default.
const std::string kFrontend =
    "frontend: WavFrontend\n"
    "frontend_conf:\n  fs: 16000\n  window: hamming\n  n_mels: 80\n  frame_length: 25\n  frame_shift: 10\n"
    "  lfr_m: 7\n  lfr_n: 6\n";

TEST(ConfigLoaderTest, ReadsTheGeneratedModelConfigs) {
  auto vad = load_config(test::models_dir() / "vad" / "config.yaml").value();
  EXPECT_EQ(vad.frontend_conf.fs, 16000u);
  EXPECT_EQ(vad.frontend_conf.window, "hamming");
  EXPECT_EQ(vad.frontend_conf.lfr_m, 5u);
  EXPECT_EQ(vad.frontend_conf.dither, 0.0F);
  EXPECT_EQ(vad.model_conf.sil_pdf_ids, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(vad.model_conf.speech_noise_thres, 0.6F);
  auto para = load_config(test::models_dir() / "paraformer_zh" / "config.yaml").value();
  EXPECT_EQ(para.model_conf.predictor_bias, 1);
}

TEST(ConfigLoaderTest, DefaultsAndAbsentFields) {
  auto c = parse_config(kFrontend + "model_conf:\n  other: 3\n").value();
  EXPECT_EQ(c.frontend_conf.dither, 1.0F);
  EXPECT_FALSE(c.model_conf.predictor_bias);
  EXPECT_FALSE(c.model_conf.sil_pdf_ids);
  // An explicit 0.0 must stay apart from an absent dither, which reads as 1.0; a whole number is
  // accepted for it too.
  EXPECT_EQ(parse_config(kFrontend + "  dither: 0.0\nmodel_conf:\n  a: 1\n")->frontend_conf.dither, 0.0F);
  EXPECT_EQ(parse_config(kFrontend + "  dither: 2\nmodel_conf:\n  a: 1\n")->frontend_conf.dither, 2.0F);

  // A model_conf key with nothing after it reads as an empty map, whereas Refusals shows that an
  // explicit null is an error.
  for (const std::string tail : {"model_conf:\n", "model_conf:", "model_conf:   # nothing\n"}) {
    auto empty = parse_config(kFrontend + tail);
    ASSERT_TRUE(empty) << tail << ": " << empty.error();
    EXPECT_FALSE(empty->model_conf.speech_noise_thres);
  }
  // Inside model_conf a null counts as absent; the empty list below counts as present with no ids.
  auto nulls = parse_config(kFrontend + "model_conf:\n  predictor_bias: null\n  sil_pdf_ids: ~\n").value();
  EXPECT_FALSE(nulls.model_conf.predictor_bias);
  EXPECT_FALSE(nulls.model_conf.sil_pdf_ids);
  auto empty_list = parse_config(kFrontend + "model_conf:\n  sil_pdf_ids: []\n").value();
  ASSERT_TRUE(empty_list.model_conf.sil_pdf_ids);
  EXPECT_TRUE(empty_list.model_conf.sil_pdf_ids->empty());
  auto extras = parse_config("encoder: X\nencoder_conf:\n  layers: [1, {a: b}]\n" + kFrontend +
                             "  extra:\n    nested: true\nmodel_conf:\n  predictor_bias: -1\n  ctc_weight: 0.3\n");
  ASSERT_TRUE(extras) << extras.error();
  EXPECT_EQ(extras->model_conf.predictor_bias, -1);
}

TEST(ConfigLoaderTest, Refusals) {
  // The contains text need only occur somewhere in the error, so the wording around it is not
  // pinned.
  struct Case {
    std::string text;
    std::string contains;
  };
  std::vector<Case> cases = {
      {"frontend_conf:\n  fs: 1\n", "missing field"},
      {kFrontend, "missing field `model_conf`"},
      {"model_conf:\n  a: 1\n", "missing field `frontend_conf`"},
      {"", ""},
      {"- 1\n- 2\n", "invalid type"},
      {kFrontend + "model_conf: null\n", "invalid type"},
      {kFrontend + "model_conf: ~\n", "invalid type"},
      {kFrontend + "model_conf: 3\n", "invalid type"},
      {kFrontend + "  fs: 8000\nmodel_conf:\n", "duplicate field `fs`"},
      {kFrontend + "model_conf:\n  a: 1\nmodel_conf:\n  a: 2\n", "duplicate field `model_conf`"},
      {kFrontend + "model_conf:\n  predictor_bias: 1.5\n", "invalid type"},
      {kFrontend + "model_conf:\n  sil_pdf_ids: [1, -2]\n", "invalid value"},
      {kFrontend + "model_conf:\n---\nfoo: 1\n", "more than one document"},
      {"frontend_conf:\nmodel_conf:\n", "missing field `fs`"},
      // Texts on which the reader's multi-document loop never returned.
      {",", ""},
      {" ,", ""},
      {"--- ,", ""},
      {"k: v\n---\n,", "more than one document"},
      {"---\n---\n", "more than one document"},
      {kFrontend + "model_conf:\n  a: 1\n...\nfoo: 1\n", "more than one document"},
      {"# only a comment\n", "EOF while parsing"},
  };
  // Each of these keys is required. The leading spaces and the colon pin the match to the key's
  // own line, and the + 1 takes its newline too: for fs, 11 characters of text and the line end
  // are erased.
  for (const std::string key : {"fs", "window", "n_mels", "frame_length", "frame_shift", "lfr_m", "lfr_n"}) {
    std::string text = kFrontend;
    const auto at = text.find("  " + key + ":");
    text.erase(at, text.find('\n', at) - at + 1);
    cases.push_back({text + "model_conf:\n", "missing field `" + key + "`"});
  }
  std::string fractional = kFrontend;
  fractional.replace(fractional.find("16000"), 5, "16000.5");
  cases.push_back({fractional + "model_conf:\n", "invalid type"});
  // A fraction has the wrong type for an integer field, but -80 is an integer outside the unsigned
  // range, hence the other message.
  std::string negative = kFrontend;
  negative.replace(negative.find("n_mels: 80"), 10, "n_mels: -80");
  cases.push_back({negative + "model_conf:\n", "invalid value"});

  for (const auto& c : cases) {
    auto parsed = parse_config(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_NE(parsed.error().find(c.contains), std::string::npos) << parsed.error();
  }
}

// Markers that open or close the one document, and marker-like text inside
// scalars, still read as one document.
TEST(ConfigLoaderTest, OneDocumentWithMarkersReads) {
  // The end marker in the second text passes because only a comment follows it; with a key after
  // it, Refusals expects an error about a second document.
  for (const std::string& text : {"%YAML 1.2\n---\n" + kFrontend + "model_conf:\n  a: 1\n",
                                  "# comment\n---\n" + kFrontend + "model_conf:\n  a: 1\n...\n# end\n",
                                  kFrontend + "model_conf:\n  a: \"--- not a marker\"\n  b: x---y\n"}) {
    EXPECT_TRUE(parse_config(text)) << text;
  }
}

TEST(ConfigLoaderTest, FileErrorsCarryTheirPrefixes) {
  EXPECT_TRUE(load_config("/nonexistent/config.yaml").error().starts_with("读取 config.yaml 失败: "));
  const pmx::test::ScratchDir dir("config");
  const auto path = dir / "two-docs.yaml";
  std::ofstream(path) << kFrontend << "model_conf:\n---\na: 1\n";
  EXPECT_TRUE(load_config(path).error().starts_with("解析 config.yaml 失败: "));
}

TEST(TokensTest, ReadsAnArrayOfStrings) {
  auto tokens = load_tokens(test::models_dir() / "paraformer_en" / "tokens.json").value();
  EXPECT_EQ(tokens[3], "\u2581hello");
  EXPECT_TRUE(load_tokens("/nonexistent/tokens.json").error().starts_with("读取 tokens.json 失败: "));
  const pmx::test::ScratchDir dir("tokens");
  const auto path = dir / "tokens.json";
  for (const char* bad : {"{\"a\": 1}", "[\"a\", 1]", "[\"a\", \"b\""}) {
    // Opening without a mode flag truncates, so each bad text replaces the one before.
    std::ofstream(path) << bad;
    EXPECT_TRUE(load_tokens(path).error().starts_with("解析 tokens.json 失败: ")) << bad;
  }
  std::ofstream(path) << "[]";
  EXPECT_TRUE(load_tokens(path).value().empty());
}

}  // namespace
}  // namespace pmx::transcribe_core
