#pragma once
// The provider page's inputs (closed records: an unknown key fails the whole
// argument) and the answers written back to it. No answer ever carries a
// provider's `credential_ref`; it says `has_api_key` instead.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ai_content/provider_form.hpp"
#include "settings/sections/ai.hpp"

namespace pmx::ai_content {

struct TestByokConnectionInput {
  std::optional<std::string> provider_id;
  std::string api_base_url;
  std::optional<std::string> api_key;
  ModelInput model;
  ProviderRequestConfig config;
};

struct ListByokModelsInput {
  std::optional<std::string> provider_id;
  std::string api_base_url;
  std::optional<std::string> api_key;
};

struct ConnectionTestResult {
  std::optional<std::string> provider_id;
  std::string model_id;
  std::uint64_t elapsed_ms = 0;
};

// {id, preset_id, is_builtin, name, protocol, api_base_url, models, config, has_api_key}
Json provider_view(const ProviderConfig& provider, bool has_api_key);
// {default_model, byok: {providers}}, `has_api_key` from `credential_ref` alone.
Json settings_view(const AiSettings& ai);
Json models_view(const std::vector<ModelConfig>& models);
Json to_json(const ConnectionTestResult& result);
// The built-in presets as the preset list answers them.
Json presets_view();

}  // namespace pmx::ai_content

namespace pmx::json {
template <class T>
struct Traits;
template <>
struct Traits<ai_content::TestByokConnectionInput> {
  static std::expected<ai_content::TestByokConnectionInput, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<ai_content::ListByokModelsInput> {
  static std::expected<ai_content::ListByokModelsInput, std::string> read(const nlohmann::ordered_json& v);
};
}  // namespace pmx::json
