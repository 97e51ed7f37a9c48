#pragma once
// The provider form the settings page saves, its checks, and the repair of a
// default model that no longer exists.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "ai_content/byok_error.hpp"
#include "settings/sections/ai.hpp"

namespace pmx::ai_content {

struct ModelInput {
  std::string id;
  std::string name;
};

struct SaveByokProviderInput {
  std::optional<std::string> id;
  std::optional<std::string> preset_id;
  std::string name;
  std::string api_base_url;
  std::optional<std::string> api_key;  // absent or null keeps the stored key
  std::vector<ModelInput> models;
  ProviderRequestConfig config;
};

// The provider to store for a form, or InvalidConfig (417001). `stored` is the
// provider being edited (none when creating). Keys are not touched.
std::expected<ProviderConfig, ByokError> build_provider(const SaveByokProviderInput& input,
                                                        const ProviderConfig* stored);

// Sets `default_model` to null when it names no existing model.
void clear_invalid_default(AiSettings& ai);

}  // namespace pmx::ai_content

namespace pmx::json {
template <class T>
struct Traits;
template <>
struct Traits<ai_content::ModelInput> {
  static std::expected<ai_content::ModelInput, std::string> read(const nlohmann::ordered_json& v);
};
template <>
struct Traits<ai_content::SaveByokProviderInput> {
  static std::expected<ai_content::SaveByokProviderInput, std::string> read(const nlohmann::ordered_json& v);
};
}  // namespace pmx::json
