#pragma once
// The single owner of own-key providers and their keys: prepares a model
// caller for a selection, reads, writes and removes keys on the blocking
// pool, and saves deletions with the key put back when the settings cannot be
// saved. One fair lock serialises every change; it is always taken before the
// settings lock.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ai_content/byok_error.hpp"
#include "ai_content/byok_records.hpp"
#include "settings/sections/ai.hpp"
#include "ai_content/call_types.hpp"
#include "ai_content/chat_completions.hpp"
#include "ai_content/key_store.hpp"
#include "common/fair_mutex.hpp"

namespace pmx {
class Runtime;
}
namespace pmx::settings {
class SettingsManager;
}

namespace pmx::ai_content {

// The system prompt of every own-key round.
extern const std::string_view kByokSystemPrompt;

// One prepared own-key caller: copies of the provider and model, the key.
class ByokCallContext final : public RoundCaller {
 public:
  ByokCallContext(ProviderConfig provider, ModelConfig model, std::string key, std::string base_url,
                  ChatLimits limits = {})
      : provider_(std::move(provider)),
        model_(std::move(model)),
        key_(std::move(key)),
        base_url_(std::move(base_url)),
        limits_(limits) {}

  // {"config":…,"url":<stored api_base_url>}: neither key nor model.
  std::string params() const override;
  // The effort is not used: the provider's configured one is sent.
  std::expected<AiProviderOutput, AppError> call(std::span<const ChatMessage> messages, RoundEffort effort,
                                                 const DeltaCallback& on_delta, std::stop_token stop) override;

  const ProviderConfig& provider() const { return provider_; }
  const ModelConfig& model() const { return model_; }

 private:
  ProviderConfig provider_;
  ModelConfig model_;
  std::string key_;
  std::string base_url_;
  ChatLimits limits_;
};

// What a connection test sends, prepared under the lock and used after it.
struct TestTarget {
  ProviderConfig provider;
  ModelConfig model;
  std::string base_url;
  std::string key;
};

class ByokService {
 public:
  ByokService(std::shared_ptr<settings::SettingsManager> settings, std::shared_ptr<KeyStore> keys,
              std::shared_ptr<Runtime> runtime, ChatLimits limits = {});

  FairMutex& lock() { return lock_; }

  // Under the lock, in order: provider (NotFound), address (InvalidConfig),
  // model (NotFound), key reference and key (MissingKey, Credentials).
  std::expected<std::unique_ptr<ByokCallContext>, ByokError> caller(const ModelSelection& selection);

  // The provider page's operations. Each takes the lock; the connection test
  // and the model listing hold it only while choosing the key, never during
  // their request.
  AiSettings settings();
  std::expected<void, ByokError> set_default_model(const ModelSelection& selection);
  std::expected<ProviderConfig, ByokError> save_provider(const SaveByokProviderInput& input);
  std::expected<void, ByokError> delete_provider(const std::string& provider_id);
  // The provider as it is after its key was removed.
  std::expected<ProviderConfig, ByokError> delete_api_key(const std::string& provider_id);
  // The key exactly as stored.
  std::expected<std::string, ByokError> reveal_api_key(const std::string& provider_id);
  std::expected<ConnectionTestResult, ByokError> test(const TestByokConnectionInput& input);
  std::expected<std::vector<ModelConfig>, ByokError> list_models(const ListByokModelsInput& input);

  std::expected<std::optional<std::string>, ByokError> read_key(const std::optional<std::string>& ref);
  std::expected<void, ByokError> write_key(const std::string& ref, const std::string& key);
  std::expected<void, ByokError> remove_key(const std::optional<std::string>& ref);
  // Call with the lock held: backs the key up, removes it, saves the section;
  // a failed save puts the key back (Settings) or cannot (DeletionIncomplete).
  std::expected<void, ByokError> persist_deletion(AiSettings next, const std::optional<std::string>& ref);

 private:
  template <class F>
  auto on_blocking_pool(F fn) -> decltype(fn());
  // A stored key fit for a request: MissingKey for none, blank or one that
  // could end the Authorization line; Credentials when the store fails.
  std::expected<std::string, ByokError> usable_key(const std::optional<std::string>& ref);
  std::expected<TestTarget, ByokError> prepare_test(const TestByokConnectionInput& input);

  std::shared_ptr<settings::SettingsManager> settings_;
  std::shared_ptr<KeyStore> keys_;
  std::shared_ptr<Runtime> runtime_;
  ChatLimits limits_;
  FairMutex lock_;
};

// The managed state of the provider commands.
struct ByokModuleState {
  std::shared_ptr<ByokService> service;
};

}  // namespace pmx::ai_content
