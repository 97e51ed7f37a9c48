/*
 * Connects the provider page's command names to ByokService. A handler reads its argument from the
 * invocation, calls the service held in managed state and answers with a JSON view. Where the
 * service reports a ByokError, the handler passes it on as an AppError. The views leave out
 * credential references; the key itself is returned by the reveal command.
 */
#include "ai_content/byok_commands.hpp"

#include <nlohmann/json.hpp>

#include "ai_content/byok_service.hpp"
#include "command/dispatcher.hpp"

namespace pmx::ai_content {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;

// Returns shared ownership, so a handler keeps the service alive for as long as it holds the
// pointer.
std::shared_ptr<ByokService> service_of(Invocation& in) { return in.service<ByokModuleState>("state")->service; }

// Wrapping the error in std::unexpected lets a handler return it directly as its CommandOutcome.
std::unexpected<AppError> failed(ByokError error) { return std::unexpected(AppError(std::move(error))); }

CommandOutcome get_ai_settings(Invocation& in) { return settings_view(service_of(in)->settings()); }

CommandOutcome set_default_ai_model(Invocation& in) {
  const auto selection = in.arg<ModelSelection>("selection");
  const auto service = service_of(in);
  if (auto set = service->set_default_model(selection); !set) return failed(std::move(set.error()));
  // Read again after the lock was let go: a later change may already show.
  return settings_view(service->settings());
}

CommandOutcome save_byok_provider(Invocation& in) {
  const auto input = in.arg<SaveByokProviderInput>("input");
  auto saved = service_of(in)->save_provider(input);
  if (!saved) return failed(std::move(saved.error()));
  // Whether a key exists is judged by the saved reference, without reading the key back.
  return provider_view(*saved, saved->credential_ref.has_value());
}

CommandOutcome delete_byok_provider(Invocation& in) {
  const auto id = in.arg<std::string>("providerId");
  if (auto deleted = service_of(in)->delete_provider(id); !deleted) return failed(std::move(deleted.error()));
  // Success has no data to report, so the answer is JSON null.
  return Json();
}

CommandOutcome delete_byok_api_key(Invocation& in) {
  const auto id = in.arg<std::string>("providerId");
  auto changed = service_of(in)->delete_api_key(id);
  if (!changed) return failed(std::move(changed.error()));
  // The key has just been deleted, so the flag is false whatever the returned provider record
  // holds.
  return provider_view(*changed, false);
}

CommandOutcome reveal_byok_api_key(Invocation& in) {
  const auto id = in.arg<std::string>("providerId");
  auto key = service_of(in)->reveal_api_key(id);
  if (!key) return failed(std::move(key.error()));
  return Json(std::move(*key));
}

CommandOutcome test_byok_connection(Invocation& in) {
  const auto input = in.arg<TestByokConnectionInput>("input");
  auto result = service_of(in)->test(input);
  if (!result) return failed(std::move(result.error()));
  return to_json(*result);
}

CommandOutcome list_byok_models(Invocation& in) {
  const auto input = in.arg<ListByokModelsInput>("input");
  auto models = service_of(in)->list_models(input);
  if (!models) return failed(std::move(models.error()));
  return models_view(*models);
}

}  // namespace

// The names must match what the page calls. The preset list is the one command run as Sync; it
// touches neither the invocation nor the service.
void register_byok_commands(command::CommandTable& table) {
  table.add("get_ai_settings", RunMode::Async, get_ai_settings);
  table.add("list_byok_presets", RunMode::Sync, [](Invocation&) -> CommandOutcome { return presets_view(); });
  table.add("save_byok_provider", RunMode::Async, save_byok_provider);
  table.add("delete_byok_provider", RunMode::Async, delete_byok_provider);
  table.add("reveal_byok_api_key", RunMode::Async, reveal_byok_api_key);
  table.add("delete_byok_api_key", RunMode::Async, delete_byok_api_key);
  table.add("set_default_ai_model", RunMode::Async, set_default_ai_model);
  table.add("test_byok_connection", RunMode::Async, test_byok_connection);
  table.add("list_byok_models", RunMode::Async, list_byok_models);
}

}  // namespace pmx::ai_content
