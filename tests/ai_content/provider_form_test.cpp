/*
 * Tests how a provider form becomes a provider record, how its JSON is read, and how a default
 * model that points at nothing is cleared. Most cases start from form(), a valid input with untidy
 * spacing and letter case, and change one field so that a refusal can be traced to it.
 * build_provider gets the stored provider when editing and null when creating.
 */
#include "ai_content/provider_form.hpp"

#include <gtest/gtest.h>

#include "common/json_reader.hpp"

namespace pmx::ai_content {
namespace {

SaveByokProviderInput form() {
  SaveByokProviderInput in;
  in.name = "  Mine  ";
  in.api_base_url = " HTTPS://API.Example.COM/v1/ ";
  // The first model has a blank name, which falls back to its id "m-1"; the second has a name that
  // only needs trimming to "Two".
  in.models = {{"m-1", "  "}, {"m-2", " Two "}};
  return in;
}

TEST(ProviderForm, ANewProviderIsNormalisedAndTrimmed) {
  auto built = build_provider(form(), nullptr);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->name, "Mine");
  EXPECT_EQ(built->api_base_url, "https://api.example.com/v1");
  EXPECT_EQ(built->models, (std::vector<ModelConfig>{{"m-1", "m-1"}, {"m-2", "Two"}}));
  // The form carries no id, so one is generated; 36 characters is the length of a hyphenated UUID.
  EXPECT_EQ(built->id.size(), 36u);
  EXPECT_FALSE(built->is_builtin);
  EXPECT_EQ(built->credential_ref, std::nullopt);
  EXPECT_EQ(built->preset_id, std::nullopt);
}

TEST(ProviderForm, RefusalsAreInvalidConfig) {
  // A padded model id is refused rather than trimmed, unlike the provider name. The NUL case
  // passes the length 3 explicitly, because a plain C string would end at the NUL and leave just
  // "s".
  const std::vector<std::pair<std::string, std::function<void(SaveByokProviderInput&)>>> cases = {
      {"blank name", [](auto& in) { in.name = " "; }},
      {"no models", [](auto& in) { in.models.clear(); }},
      {"blank key", [](auto& in) { in.api_key = "  "; }},
      {"key with line feed", [](auto& in) { in.api_key = "sk\n"; }},
      {"key with NUL", [](auto& in) { in.api_key = std::string("s\0k", 3); }},
      {"endpoint as base", [](auto& in) { in.api_base_url = "https://h/v1/chat/completions"; }},
      {"unknown preset", [](auto& in) { in.preset_id = "nope"; }},
      {"blank model id", [](auto& in) { in.models[0].id = " "; }},
      {"padded model id", [](auto& in) { in.models[0].id = " m-1"; }},
      {"duplicate model id", [](auto& in) { in.models[1].id = "m-1"; }},
      {"zero limit", [](auto& in) { in.config.max_output_tokens = 0; }},
  };
  for (const auto& [name, change] : cases) {
    // Each case gets a fresh form, so one change never carries over into the next.
    auto in = form();
    change(in);
    auto built = build_provider(in, nullptr);
    ASSERT_FALSE(built) << name;
    EXPECT_EQ(built.error().code(), "417001") << name;
  }
}

TEST(ProviderForm, EditsKeepIdentityAndPreset) {
  ProviderConfig stored;
  stored.id = "p-1";
  stored.preset_id = "deepseek";
  stored.is_builtin = true;
  stored.credential_ref = "ref";
  auto in = form();
  auto kept = build_provider(in, &stored);  // absent preset keeps the stored one
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->id, "p-1");
  EXPECT_EQ(kept->preset_id, "deepseek");
  EXPECT_TRUE(kept->is_builtin);
  EXPECT_EQ(kept->credential_ref, "ref");
  // An edit can't switch presets: the stored one is "deepseek", so "openai" is refused, while
  // repeating "deepseek" passes.
  in.preset_id = "openai";
  EXPECT_FALSE(build_provider(in, &stored));
  in.preset_id = "deepseek";
  EXPECT_TRUE(build_provider(in, &stored));
  in.preset_id = "openai";
  EXPECT_TRUE(build_provider(in, nullptr));  // a new provider may name a preset
}

TEST(ProviderForm, TheInputIsClosed) {
  // The flag tells whether reading succeeds. An unknown key, a model without a name and a null
  // config are refused, but a null api_key is fine. An empty model list is readable too;
  // build_provider is what refuses it.
  const std::vector<std::pair<std::string, bool>> texts = {
      {R"({"name":"n","api_base_url":"https://h","models":[{"id":"m","name":"m"}]})", true},
      {R"({"name":"n","api_base_url":"https://h","models":[],"api_key":null,"config":{}})", true},
      {R"({"name":"n","api_base_url":"https://h","models":[],"extra":1})", false},
      {R"({"name":"n","api_base_url":"https://h","models":[{"id":"m"}]})", false},
      {R"({"name":"n","api_base_url":"https://h","models":[],"config":null})", false},
      {R"({"name":"n","api_base_url":"https://h","models":[],"config":{"max_output_tokens":-1}})", false},
  };
  for (const auto& [text, ok] : texts) EXPECT_EQ(json::read_text<SaveByokProviderInput>(text).has_value(), ok) << text;
}

TEST(ProviderForm, DefaultsThatNameNothingAreCleared) {
  AiSettings ai;
  ProviderConfig p;
  p.id = "p-1";
  p.models = {{"m-1", "M"}};
  ai.byok.providers = {p};
  // The flag tells whether the default survives. Provider and model must match together: p-1 has
  // no m-2, and m-1 doesn't help under the unknown p-2. The "pelmarotix" models are accepted
  // without being in the provider list.
  const std::vector<std::pair<ModelSelection, bool>> cases = {
      {{"pelmarotix", "deepseek-pro"}, true}, {{"pelmarotix", "deepseek-flash"}, true},
      {{"pelmarotix", "other"}, false},       {{"p-1", "m-1"}, true},
      {{"p-1", "m-2"}, false},                {{"p-2", "m-1"}, false}};
  for (const auto& [selection, kept] : cases) {
    // Set again on each pass, since the previous one may have cleared it.
    ai.default_model = selection;
    clear_invalid_default(ai);
    EXPECT_EQ(ai.default_model.has_value(), kept) << selection.provider_id << "/" << selection.model_id;
  }
}

}  // namespace
}  // namespace pmx::ai_content
