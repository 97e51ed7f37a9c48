/*
 * Turns a provider form from JSON into a ProviderConfig ready to store, and drops a default model
 * that points at nothing. The Traits readers fill the input structs; build_provider then applies
 * the content rules and merges the form with the provider being edited, if there is one. Each rule
 * it breaks gives the same InvalidConfig, so the caller can't tell which field failed.
 * clear_invalid_default judges against the provider list as it stands at the call, so changes to
 * that list must come first.
 */
#include "ai_content/provider_form.hpp"

#include <set>

#include "ai_content/normalize_url.hpp"
#include "common/id.hpp"
#include "common/json_reader.hpp"

namespace pmx::json {

std::expected<ai_content::ModelInput, std::string> Traits<ai_content::ModelInput>::read(const Json& v) {
  ai_content::ModelInput out;
  RecordReader r(v, "ModelInput", RecordReader::Closed);
  r.required("id", out.id);
  r.required("name", out.name);
  return r.finish(std::move(out));
}

std::expected<ai_content::SaveByokProviderInput, std::string> Traits<ai_content::SaveByokProviderInput>::read(
    const Json& v) {
  ai_content::SaveByokProviderInput out;
  RecordReader r(v, "SaveByokProviderInput", RecordReader::Closed);
  r.optional("id", out.id);
  r.optional("preset_id", out.preset_id);
  r.required("name", out.name);
  r.required("api_base_url", out.api_base_url);
  r.optional("api_key", out.api_key);
  r.required("models", out.models);
  r.defaulted("config", out.config, ai_content::ProviderRequestConfig{});
  return r.finish(std::move(out));
}

}  // namespace pmx::json

namespace pmx::ai_content {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\f\v");
  // Blank text has to leave here, since the length below is computed from `first`. For " ab "
  // first is 1 and the last kept index 2, which gives length 2.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r\n\f\v") - first + 1);
}

std::unexpected<ByokError> invalid() { return std::unexpected(ByokError(ByokKind::InvalidConfig)); }

}  // namespace

std::expected<ProviderConfig, ByokError> build_provider(const SaveByokProviderInput& input,
                                                        const ProviderConfig* stored) {
  const std::string_view name = trim(input.name);
  if (name.empty()) return invalid();
  if (input.models.empty()) return invalid();
  // An absent key passes, but a present one must not be blank or hold CR, LF or NUL. The explicit
  // length 3 keeps the NUL in the search set.
  if (input.api_key &&
      (trim(*input.api_key).empty() || input.api_key->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos))
    return invalid();
  auto base = normalize_url(input.api_base_url);
  if (!base) return invalid();

  std::optional<std::string> preset_id;
  if (stored) {
    // An edit may repeat the stored preset or omit it, but not change or add one.
    if (input.preset_id && input.preset_id != stored->preset_id) return invalid();
    preset_id = stored->preset_id;
  } else {
    preset_id = input.preset_id;
  }
  // A preset taken over from `stored` is checked too, so an edit fails once its preset has left
  // the list.
  if (preset_id) {
    bool known = false;
    for (const auto& preset : provider_presets()) known = known || preset.id == *preset_id;
    if (!known) return invalid();
  }

  std::vector<ModelConfig> models;
  std::set<std::string, std::less<>> ids;
  for (const auto& m : input.models) {
    const std::string_view id = trim(m.id);
    // Ids are refused rather than trimmed when they carry outer whitespace, and a repeated id
    // fails the whole form. Display names may repeat, and a blank one falls back to the id.
    if (id.empty() || id != m.id || !ids.insert(m.id).second) return invalid();
    const std::string_view shown = trim(m.name);
    models.push_back({m.id, shown.empty() ? m.id : std::string(shown)});
  }
  if (input.config.max_output_tokens && *input.config.max_output_tokens == 0) return invalid();

  ProviderConfig out;
  // Identity comes from `stored`, not from the id in the form.
  out.id = stored ? stored->id : id::new_uuid_v7();
  out.preset_id = std::move(preset_id);
  out.is_builtin = stored ? stored->is_builtin : false;
  out.name = std::string(name);
  out.protocol = Protocol::OpenaiChatCompletions;
  out.api_base_url = std::move(*base);
  out.models = std::move(models);
  out.config = input.config;
  out.credential_ref = stored ? stored->credential_ref : std::nullopt;
  return out;
}

void clear_invalid_default(AiSettings& ai) {
  if (!ai.default_model) return;
  // This refers into default_model, so nothing may read it after a reset.
  const auto& selection = *ai.default_model;
  if (selection.provider_id == "pelmarotix") {
    if (selection.model_id != "deepseek-pro" && selection.model_id != "deepseek-flash") ai.default_model.reset();
    return;
  }
  for (const auto& provider : ai.byok.providers) {
    if (provider.id != selection.provider_id) continue;
    for (const auto& model : provider.models)
      if (model.id == selection.model_id) return;
  }
  ai.default_model.reset();
}

}  // namespace pmx::ai_content
