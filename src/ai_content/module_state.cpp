/*
 * Joins the AI content service to what it depends on. create wraps the own-key service and the
 * official client in small adapters that fit the generator interfaces, makes the change notifier
 * and hands them to AiContentService. A later call on an adapter goes straight through to the
 * object behind it, which the adapter keeps alive by shared_ptr.
 */
#include "ai_content/module_state.hpp"

#include <nlohmann/json.hpp>

#include "ai_content/byok_service.hpp"
#include "ai_content/official_ai_client.hpp"
#include "common/event_emitter.hpp"
#include "common/log.hpp"

namespace pmx::ai_content {
namespace {
constexpr std::string_view kTarget = "pelmarotix_lib::ai_content::event";
}

// The returned function owns a share of the emitter, so it stays usable after the caller has let
// go of its own.
Notifier event_notifier(std::shared_ptr<EventEmitter> events) {
  return [events = std::move(events)](const std::string& task_id) {
    Json payload = Json::object();
    // The key is task_id here, whereas the commands take taskId.
    payload["task_id"] = task_id;
    // An exception ends here, so whoever reports a change does not fail because the event could
    // not be delivered.
    try {
      events->emit("ai-content://changed", payload);
    } catch (...) {
      log::warn(kTarget, "[ai][event] emit_failed task_id={}", task_id);
    }
  };
}

// Adapts both sides: a ByokError becomes an AppError, and the caller is moved into a pointer to
// the RoundCaller interface.
std::expected<std::unique_ptr<RoundCaller>, AppError> ByokGenerator::caller(const ModelSelection& selection) {
  auto context = service_->caller(selection);
  if (!context) return std::unexpected(AppError(std::move(context.error())));
  return std::unique_ptr<RoundCaller>(std::move(*context));
}

std::expected<AiProviderOutput, AppError> OfficialClientGenerator::generate(std::string_view record_id, bool pro,
                                                                            RoundEffort effort,
                                                                            std::span<const ChatMessage> messages,
                                                                            const DeltaCallback& on_delta,
                                                                            std::stop_token stop) {
  return client_->generate(record_id, pro, effort, messages, on_delta, std::move(stop));
}

AiContentModuleState AiContentModuleState::create(std::shared_ptr<EventEmitter> events, db::DatabasePool pool,
                                                  std::shared_ptr<history::ResultRepository> history,
                                                  std::shared_ptr<ByokService> byok,
                                                  std::shared_ptr<OfficialAiClient> official, AiServiceConfig config) {
  // Stays null without an own-key service, and is handed to AiContentService like that.
  std::shared_ptr<AiGenerator> generator;
  if (byok) generator = std::make_shared<ByokGenerator>(std::move(byok));
  auto service = AiContentService::create(std::move(history), std::move(pool), std::move(generator),
                                          event_notifier(std::move(events)), std::move(config));
  // The official generator is optional, so it is attached after creation and not passed to create.
  if (official) service->set_official_generator(std::make_shared<OfficialClientGenerator>(std::move(official)));
  return AiContentModuleState{std::move(service)};
}

}  // namespace pmx::ai_content
