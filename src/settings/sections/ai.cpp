/*
 * Holds the built-in provider presets and converts the AI section's records to and from JSON. The
 * preset text goes through the same Traits readers as any other JSON, is cached with its address
 * overrides applied, and is then copied into the providers of a new settings record. Writing goes
 * through the to_json overloads, reading through the Traits readers at the end, and the key names
 * of the two sides have to match for a saved record to load again.
 */
#include "settings/sections/ai.hpp"

#include <cstdio>
#include <cstdlib>

#include "common/id.hpp"
#include "common/json_reader.hpp"
#include "common/test_variables.hpp"

namespace pmx::ai_content {
namespace {

// The two providers a fresh installation offers. Both start without an output
// limit; they differ in the name of the limit field they send.
constexpr std::string_view kPresetText = R"([
  {
    "id": "deepseek",
    "name": "DeepSeek",
    "api_base_url": "https://api.deepseek.com",
    "protocol": "openai_chat_completions",
    "models": [
      { "id": "deepseek-flash", "name": "DeepSeek Flash" }
    ],
    "config": {
      "max_output_tokens": null,
      "output_token_parameter": "max_tokens",
      "reasoning_effort": "default"
    }
  },
  {
    "id": "openai",
    "name": "OpenAI",
    "api_base_url": "https://api.openai.com/v1",
    "protocol": "openai_chat_completions",
    "models": [
      { "id": "gpt-6.1-sol", "name": "GPT-6.1 Sol" }
    ],
    "config": {
      "max_output_tokens": null,
      "output_token_parameter": "max_completion_tokens",
      "reasoning_effort": "default"
    }
  }
])";

// Pairs a preset's id with the variable that can replace its base address. The id must equal an
// "id" in the preset text, otherwise the override matches nothing.
struct AddressOverride {
  std::string_view preset_id;
  const char* variable;
};
constexpr AddressOverride kAddressOverrides[] = {
    {"deepseek", "PELMAROTIX_DEEPSEEK_BASE_URL"},
    {"openai", "PELMAROTIX_OPENAI_BASE_URL"},
};

// Enums are written by name, not number: MaxTokens becomes "max_tokens". Changing a name in
// EnumNames therefore changes the stored form.
template <json::NamedEnum E>
Json enum_json(E value) {
  return Json(json::enum_name(value));
}

// A missing value is written as null, so the key is present either way.
Json optional_string(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Starts from an explicit array so that an empty vector gives [] and not null.
template <class T>
Json list_json(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

}  // namespace

std::string_view builtin_preset_text() { return kPresetText; }

// Each array element is read by Traits<ProviderPreset>; a failure comes back as the reader's text.
std::expected<std::vector<ProviderPreset>, std::string> parse_presets(std::string_view text) {
  return json::read_text<std::vector<ProviderPreset>>(text);
}

// The static's initializer runs once even when several threads make the first call. Later calls
// return a reference to the same vector, which lives until the program exits.
const std::vector<ProviderPreset>& provider_presets() {
  static const std::vector<ProviderPreset> presets = [] {
    auto parsed = parse_presets(kPresetText);
    if (!parsed) {
      std::fprintf(stderr, "built-in provider presets do not read: %s\n", parsed.error().c_str());
      std::abort();
    }
    for (const auto& override_ : kAddressOverrides) {
      const char* value = test_variable(override_.variable);
      // An unset or empty variable keeps the address from the preset text.
      if (!value || !*value) continue;
      for (auto& preset : *parsed)
        if (preset.id == override_.preset_id) preset.api_base_url = value;
    }
    // Moves the vector out of the expected; returning *parsed alone would copy it.
    return std::move(*parsed);
  }();
  return presets;
}

// Ids are generated on every call, so two results differ even though their presets are the same.
// preset_id keeps the link back to the preset, while the other values, including an overridden
// address, are copies.
std::vector<ProviderConfig> default_providers() {
  std::vector<ProviderConfig> providers;
  for (const auto& preset : provider_presets()) {
    providers.push_back(ProviderConfig{
        .id = id::new_uuid_v7(),
        .preset_id = preset.id,
        .is_builtin = true,
        .name = preset.name,
        .protocol = preset.protocol,
        .api_base_url = preset.api_base_url,
        .models = preset.models,
        .config = preset.config,
        .credential_ref = std::nullopt,
    });
  }
  return providers;
}

// No default model is chosen at first, although providers with models are already present.
AiSettings default_ai_settings() { return AiSettings{std::nullopt, ByokSettings{default_providers()}}; }

// A braced list whose elements are all pairs starting with a string becomes a JSON object, here
// {"id": ..., "name": ...}.
Json to_json(const ModelConfig& model) { return Json{{"id", model.id}, {"name", model.name}}; }

Json to_json(const ProviderRequestConfig& config) {
  Json out = Json::object();
  // No limit is written as null, the same form the preset text uses.
  out["max_output_tokens"] = config.max_output_tokens ? Json(*config.max_output_tokens) : Json(nullptr);
  out["output_token_parameter"] = enum_json(config.output_token_parameter);
  out["reasoning_effort"] = enum_json(config.reasoning_effort);
  return out;
}

// Json keeps insertion order, so the order of these assignments is the order of the keys in the
// output.
Json to_json(const ProviderConfig& provider) {
  Json out = Json::object();
  out["id"] = provider.id;
  out["preset_id"] = optional_string(provider.preset_id);
  out["is_builtin"] = provider.is_builtin;
  out["name"] = provider.name;
  out["protocol"] = enum_json(provider.protocol);
  out["api_base_url"] = provider.api_base_url;
  out["models"] = list_json(provider.models);
  out["config"] = to_json(provider.config);
  out["credential_ref"] = optional_string(provider.credential_ref);
  return out;
}

Json to_json(const ByokSettings& byok) {
  Json out = Json::object();
  out["providers"] = list_json(byok.providers);
  return out;
}

Json to_json(const ModelSelection& selection) {
  return Json{{"provider_id", selection.provider_id}, {"model_id", selection.model_id}};
}

// An unset default model is written as null; the reader takes that field as optional.
Json to_json(const AiSettings& ai) {
  Json out = Json::object();
  out["default_model"] = ai.default_model ? to_json(*ai.default_model) : Json(nullptr);
  out["byok"] = to_json(ai.byok);
  return out;
}

Json to_json(const ProviderPreset& preset) {
  Json out = Json::object();
  out["id"] = preset.id;
  out["name"] = preset.name;
  out["api_base_url"] = preset.api_base_url;
  out["protocol"] = enum_json(preset.protocol);
  out["models"] = list_json(preset.models);
  out["config"] = to_json(preset.config);
  return out;
}

}  // namespace pmx::ai_content

namespace pmx::json {
using namespace pmx::ai_content;


// The field calls return nothing that is checked here. The outcome comes from finish, which is why
// each reader must end with it.
Read<ModelConfig> Traits<ModelConfig>::read(const Json& v) {
  ModelConfig out;
  RecordReader r(v, "ModelConfig", RecordReader::Closed);
  r.required("id", out.id);
  r.required("name", out.name);
  return r.finish(std::move(out));
}

// An empty object reads as no limit, MaxCompletionTokens and Default. A provider that needs
// "max_tokens" must say so, as the deepseek preset does.
Read<ProviderRequestConfig> Traits<ProviderRequestConfig>::read(const Json& v) {
  ProviderRequestConfig out;
  RecordReader r(v, "ProviderRequestConfig", RecordReader::Closed);
  r.optional("max_output_tokens", out.max_output_tokens);
  r.defaulted("output_token_parameter", out.output_token_parameter, OutputTokenParameter::MaxCompletionTokens);
  r.defaulted("reasoning_effort", out.reasoning_effort, ReasoningEffort::Default);
  return r.finish(std::move(out));
}

// A provider that does not mention is_builtin counts as the user's own. Its config must be
// present, though the fields inside it may be left out.
Read<ProviderConfig> Traits<ProviderConfig>::read(const Json& v) {
  ProviderConfig out;
  RecordReader r(v, "ProviderConfig");
  r.required("id", out.id);
  r.optional("preset_id", out.preset_id);
  r.defaulted("is_builtin", out.is_builtin, false);
  r.required("name", out.name);
  r.required("protocol", out.protocol);
  r.required("api_base_url", out.api_base_url);
  r.required("models", out.models);
  r.required("config", out.config);
  r.optional("credential_ref", out.credential_ref);
  return r.finish(std::move(out));
}

Read<ByokSettings> Traits<ByokSettings>::read(const Json& v) {
  ByokSettings out;
  RecordReader r(v, "ByokSettings");
  r.required("providers", out.providers);
  return r.finish(std::move(out));
}

// Takes both ids as plain text; they are not compared with the provider list here.
Read<ModelSelection> Traits<ModelSelection>::read(const Json& v) {
  ModelSelection out;
  RecordReader r(v, "ModelSelection");
  r.required("provider_id", out.provider_id);
  r.required("model_id", out.model_id);
  return r.finish(std::move(out));
}

// The byok object is required even when it holds no providers, while the default model may be
// absent.
Read<AiSettings> Traits<AiSettings>::read(const Json& v) {
  AiSettings out;
  RecordReader r(v, "AiSettings");
  r.optional("default_model", out.default_model);
  r.required("byok", out.byok);
  return r.finish(std::move(out));
}

Read<ProviderPreset> Traits<ProviderPreset>::read(const Json& v) {
  ProviderPreset out;
  RecordReader r(v, "ProviderPreset");
  r.required("id", out.id);
  r.required("name", out.name);
  r.required("api_base_url", out.api_base_url);
  r.required("protocol", out.protocol);
  r.required("models", out.models);
  // Unlike a stored provider, a preset may omit its config and then gets the record's own
  // defaults.
  r.defaulted("config", out.config, ProviderRequestConfig{});
  return r.finish(std::move(out));
}

}  // namespace pmx::json
