#pragma once
// The managed state behind the AI content commands, built once at start-up:
// the service with its change notifier over the interface's event emitter,
// the own-key service as its generator and the official client when there is one.
#include <memory>

#include "ai_content/service.hpp"

namespace pmx {
class EventEmitter;
}

namespace pmx::ai_content {

class ByokService;
class OfficialAiClient;

// Emits "ai-content://changed" {"task_id"}; a failed emit is only logged.
Notifier event_notifier(std::shared_ptr<EventEmitter> events);

class ByokGenerator final : public AiGenerator {
 public:
  explicit ByokGenerator(std::shared_ptr<ByokService> service) : service_(std::move(service)) {}
  std::expected<std::unique_ptr<RoundCaller>, AppError> caller(const ModelSelection& selection) override;

 private:
  std::shared_ptr<ByokService> service_;
};

class OfficialClientGenerator final : public OfficialGenerator {
 public:
  explicit OfficialClientGenerator(std::shared_ptr<OfficialAiClient> client) : client_(std::move(client)) {}
  std::expected<AiProviderOutput, AppError> generate(std::string_view record_id, bool pro, RoundEffort effort,
                                                     std::span<const ChatMessage> messages,
                                                     const DeltaCallback& on_delta, std::stop_token stop) override;

 private:
  std::shared_ptr<OfficialAiClient> client_;
};

struct AiContentModuleState {
  std::shared_ptr<AiContentService> service;

  static AiContentModuleState create(std::shared_ptr<EventEmitter> events, db::DatabasePool pool,
                                     std::shared_ptr<history::ResultRepository> history,
                                     std::shared_ptr<ByokService> byok, std::shared_ptr<OfficialAiClient> official,
                                     AiServiceConfig config = {});
};

}  // namespace pmx::ai_content
