/*
 * Converts between JSON and the records of the provider page. The Traits readers turn command
 * arguments into typed inputs or an error string, and the view functions build the answers from
 * settings and results. Provider answers go through provider_view, which is where the credential
 * reference is removed.
 */
#include "ai_content/byok_records.hpp"

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"

namespace pmx::json {

std::expected<ai_content::TestByokConnectionInput, std::string> Traits<ai_content::TestByokConnectionInput>::read(
    const Json& v) {
  ai_content::TestByokConnectionInput out;
  RecordReader r(v, "TestByokConnectionInput", RecordReader::Closed);
  r.optional("provider_id", out.provider_id);
  r.required("api_base_url", out.api_base_url);
  r.optional("api_key", out.api_key);
  r.required("model", out.model);
  // A request without config gets a default ProviderRequestConfig instead of failing, unlike one
  // without api_base_url or model.
  r.defaulted("config", out.config, ai_content::ProviderRequestConfig{});
  return r.finish(std::move(out));
}

std::expected<ai_content::ListByokModelsInput, std::string> Traits<ai_content::ListByokModelsInput>::read(
    const Json& v) {
  ai_content::ListByokModelsInput out;
  RecordReader r(v, "ListByokModelsInput", RecordReader::Closed);
  r.optional("provider_id", out.provider_id);
  r.required("api_base_url", out.api_base_url);
  r.optional("api_key", out.api_key);
  return r.finish(std::move(out));
}

}  // namespace pmx::json

namespace pmx::ai_content {

// The caller decides has_api_key, since it may know more than the record: deleting a key passes
// false outright, while settings_view goes by the reference.
Json provider_view(const ProviderConfig& provider, bool has_api_key) {
  // The stored form minus the key's reference, plus whether there is a key.
  Json out = to_json(provider);
  out.erase("credential_ref");
  out["has_api_key"] = has_api_key;
  return out;
}

Json settings_view(const AiSettings& ai) {
  Json providers = Json::array();
  for (const auto& p : ai.byok.providers) providers.push_back(provider_view(p, p.credential_ref.has_value()));
  Json out = Json::object();
  // Without a default model the field is still written, as null, so the page finds the same keys
  // either way.
  out["default_model"] = ai.default_model ? to_json(*ai.default_model) : Json();
  out["byok"] = Json{{"providers", std::move(providers)}};
  return out;
}

Json models_view(const std::vector<ModelConfig>& models) {
  Json out = Json::array();
  for (const auto& m : models) out.push_back(to_json(m));
  return out;
}

Json to_json(const ConnectionTestResult& result) {
  Json out = Json::object();
  // A test made without a saved provider answers with a null provider_id.
  out["provider_id"] = result.provider_id ? Json(*result.provider_id) : Json();
  out["model_id"] = result.model_id;
  out["elapsed_ms"] = result.elapsed_ms;
  return out;
}

Json presets_view() {
  Json out = Json::array();
  for (const auto& preset : provider_presets()) out.push_back(to_json(preset));
  return out;
}

}  // namespace pmx::ai_content
