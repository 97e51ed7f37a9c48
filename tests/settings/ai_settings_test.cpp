/*
 * Checks the AI provider settings: the built-in presets, the provider list made from them, and
 * their JSON form. Presets are parsed from JSON text, and default_providers turns them into
 * provider records with new ids. The settings section is then written with to_json and read back
 * with json::read_text, which must give an equal value. Reading accepts left-out parts and falls
 * back to defaults, but refuses an array with too many elements.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/sections/ai.hpp"
#include "common/json_reader.hpp"

namespace pmx::ai_content {
namespace {

using ::testing::HasSubstr;

TEST(ProviderPresets, BuiltInTextReadsAsTheTwoPresets) {
  const auto& presets = provider_presets();
  ASSERT_EQ(presets.size(), 2u);
  EXPECT_EQ(presets[0].id, "deepseek");
  EXPECT_EQ(presets[0].name, "DeepSeek");
  EXPECT_THAT(presets[0].api_base_url, ::testing::StartsWith("https://"));
  EXPECT_EQ(presets[0].models, (std::vector<ModelConfig>{{"deepseek-flash", "DeepSeek Flash"}}));
  EXPECT_EQ(presets[0].config.output_token_parameter, OutputTokenParameter::MaxTokens);
  EXPECT_EQ(presets[1].id, "openai");
  EXPECT_THAT(presets[1].api_base_url, ::testing::EndsWith("/v1"));
  EXPECT_EQ(presets[1].models, (std::vector<ModelConfig>{{"gpt-6.1-sol", "GPT-6.1 Sol"}}));
  EXPECT_EQ(presets[1].config.output_token_parameter, OutputTokenParameter::MaxCompletionTokens);
  for (const auto& p : presets) {
    // No limit is an empty optional, which the JSON below writes as null.
    EXPECT_FALSE(p.config.max_output_tokens.has_value());
    EXPECT_EQ(p.config.reasoning_effort, ReasoningEffort::Default);
  }
  // The comparison is on text, so the order of the keys counts too. The base URL is spliced in
  // from the preset itself, so changing it does not break this check.
  EXPECT_EQ(to_json(presets[0]).dump(),
            R"({"id":"deepseek","name":"DeepSeek","api_base_url":")" + presets[0].api_base_url +
                R"(","protocol":"openai_chat_completions","models":[{"id":"deepseek-flash","name":"DeepSeek Flash"}],)"
                R"("config":{"max_output_tokens":null,"output_token_parameter":"max_tokens","reasoning_effort":"default"}})");
}

TEST(ProviderPresets, ConfigMayBeLeftOutOfAPreset) {
  // The preset has no "config" and one unknown key, "extra". The first gives a default config and
  // the second is ignored.
  auto presets = parse_presets(R"([{"id":"x","name":"X","api_base_url":"u","protocol":"openai_chat_completions",)"
                               R"("models":[],"extra":1}])");
  ASSERT_TRUE(presets) << presets.error();
  EXPECT_EQ(presets->at(0).config, ProviderRequestConfig{});
}

TEST(DefaultProviders, SamePresetsWithFreshIdsEachCall) {
  const auto first = default_providers();
  const auto second = default_providers();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_EQ(second.size(), 2u);
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_NE(first[i].id, second[i].id);
    // The pattern is a lowercase version 7 UUID: the third group starts with 7 and the fourth with
    // 8, 9, a or b.
    EXPECT_THAT(first[i].id, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    EXPECT_TRUE(first[i].is_builtin);
    EXPECT_FALSE(first[i].credential_ref.has_value());
    EXPECT_EQ(first[i].preset_id, provider_presets()[i].id);
    EXPECT_EQ(first[i].api_base_url, provider_presets()[i].api_base_url);
    // Copying the id over leaves every other field to be compared, so a field added to the
    // equality later is covered as well.
    auto same = second[i];
    same.id = first[i].id;
    EXPECT_EQ(same, first[i]);
  }
  EXPECT_NE(first[0].id, first[1].id);
}

TEST(AiSettingsJson, SectionReadsWithoutDefaultModelAndRoundTrips) {
  auto read = json::read_text<AiSettings>(R"({"byok":{"providers":[]}})");
  ASSERT_TRUE(read) << read.error();
  EXPECT_FALSE(read->default_model.has_value());

  AiSettings ai{ModelSelection{"p", "m"}, ByokSettings{default_providers()}};
  ai.byok.providers[0].credential_ref = "ref";
  // This is 2^64 - 1, the largest 64-bit unsigned value. A round trip through a signed integer or
  // a double would change it.
  ai.byok.providers[0].config.max_output_tokens = 18446744073709551615ull;
  const auto text = to_json(ai).dump();
  EXPECT_THAT(text, ::testing::StartsWith(R"({"default_model":{"provider_id":"p","model_id":"m"},"byok":{"providers":[)"));
  auto again = json::read_text<AiSettings>(text);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, ai);
}

TEST(AiSettingsJson, RequestConfigAsPositionalArray) {
  // An array fills the fields by position: 5 is the token limit and "max_tokens" the parameter.
  // The missing third element leaves the reasoning effort at its default.
  auto read = json::read_text<ProviderRequestConfig>(R"([5, "max_tokens"])");
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->max_output_tokens, 5u);
  EXPECT_EQ(read->output_token_parameter, OutputTokenParameter::MaxTokens);
  EXPECT_EQ(read->reasoning_effort, ReasoningEffort::Default);
  // There are three fields, so a fourth element is an error and is not dropped silently.
  auto too_long = json::read_text<ProviderRequestConfig>(R"([null, "max_tokens", "low", 1])");
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error(), HasSubstr("invalid length"));
}

}  // namespace
}  // namespace pmx::ai_content
