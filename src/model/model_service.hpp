#pragma once
// The service object of model management: what the interface shows about
// models, the choice of the default recognition model, and the recogniser
// loader that turns the default into engines.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_emitter.hpp"
#include "common/fair_mutex.hpp"
#include "common/language.hpp"
#include "model/catalog.hpp"
#include "model/download_events.hpp"
#include "model/error.hpp"
#include "model/model_manager.hpp"
#include "model/transcriber_loader.hpp"
#include "model/transcription_models.hpp"
#include "transcribe_core/resources.hpp"

namespace pmx::settings {
class SettingsManager;
}

namespace pmx::model {

struct ModelItem {
  std::string id;
  std::string name;
  std::string description;
  bool files_ready = false;
  bool check_failed = false;
  bool download_available = false;
  bool ready = false;
  bool is_default = false;
  // The shared parts ("detector", "punctuation", "speaker") this model needs
  // that are damaged or missing.
  std::vector<std::string> unready_parts;
};

struct ModelState {
  std::string model_root;
  std::string default_asr_model_id;
  bool default_model_ready = false;
  std::vector<ModelItem> models;

  nlohmann::ordered_json to_json() const;
};

struct DefaultModelCheck {
  bool ready = false;
  bool download_available = false;
  std::string model_root;
  std::string default_asr_model_id;

  nlohmann::ordered_json to_json() const;
};

struct ModelRootChangeResult {
  std::string model_root;  // canonical
  std::vector<std::string> moved_repositories;

  nlohmann::ordered_json to_json() const;
};

// The default model's files resolved for the loader.
struct ResolvedModelBundle {
  std::string model_id;
  std::filesystem::path model_root;
  std::string catalog_id;  // the model's own directory under the root
  std::filesystem::path vad_dir;
  std::filesystem::path speaker_dir;
  transcribe_core::AsrModelPaths asr_paths;
  std::optional<transcribe_core::PunctuationModelPaths> punctuation_paths;
  transcribe_core::AsrEngineType engine_type = transcribe_core::AsrEngineType::Kind::SenseVoice;
};

// The engine factories the loader builds with; the defaults build the real
// engines. Tests swap in counting or failing ones.
struct EngineFactories {
  std::shared_ptr<const transcribe_core::VadEngineFactory> vad;
  std::shared_ptr<const transcribe_core::AsrEngineFactory> asr;
  std::shared_ptr<const transcribe_core::PunctuationEngineFactory> punctuation;
  std::shared_ptr<const transcribe_core::SpeakerDiarizationEngineFactory> speaker;

  static EngineFactories defaults();
};

class ModelService final : public TranscriberLoader {
 public:
  static std::expected<std::shared_ptr<ModelService>, ModelError> create(
      std::shared_ptr<settings::SettingsManager> settings, std::optional<std::filesystem::path> shipped_models_dir,
      std::shared_ptr<const Catalog> catalog, EngineFactories factories = EngineFactories::defaults(),
      DownloadConfig download_config = {});

  const std::optional<std::filesystem::path>& shipped_models_dir() const { return shipped_models_dir_; }
  const std::shared_ptr<settings::SettingsManager>& settings() const { return settings_; }
  const ModelManager& manager() const { return *manager_; }
  const Catalog& catalog() const { return manager_->catalog(); }
  // Held for a whole default choice, download, deletion or root change;
  // waiters are served in arrival order.
  FairMutex& operation_lock() const { return *operation_lock_; }

  std::expected<bool, ModelError> check_bundle(const std::filesystem::path& model_root,
                                               const TranscriptionModel& model) const;
  std::expected<ModelState, ModelError> state() const;
  std::expected<DefaultModelCheck, ModelError> check_default_model() const;
  std::expected<ModelState, ModelError> select_default_model(std::string_view model_id);
  std::expected<std::vector<TranscribeLanguage>, ModelError> default_model_languages() const;
  std::expected<ResolvedModelBundle, ModelError> resolve_model_bundle(const std::filesystem::path& model_root,
                                                                      const TranscriptionModel& model) const;
  std::expected<ResolvedModelBundle, ModelError> resolve_default_model_bundle() const;

  // Fetches or repairs every directory the model needs, as one job under the
  // operation lock, reporting job-level events to `emitter`.
  std::expected<void, ModelError> download_model(EventEmitter& emitter, std::string_view model_id, bool repair);
  const DownloadProgress& download_progress() const { return progress_; }

  // Removes the model's own catalogue directory (never the shared ones);
  // the default model cannot be deleted.
  std::expected<ModelState, ModelError> delete_model(std::string_view model_id);
  // Copies every verified model file to `new_root`, stores its canonical form
  // in the settings, then removes the moved directories of the old root.
  std::expected<ModelRootChangeResult, ModelError> change_model_root(const std::filesystem::path& new_root);

  // Where "model://state-changed" goes when a failed load finds a model's
  // files damaged; none in tests that do not look.
  void set_state_emitter(std::shared_ptr<EventEmitter> emitter);

  // A build that fails on files the cache vouched for re-verifies them: damaged
  // files answer DefaultNotReady, or the not-ready error of the shared part
  // that is damaged (the page then offers the repair); sound ones keep the
  // engine's OperationFailed.
  std::expected<transcribe_core::Transcriber, ModelError> load() override;
  std::expected<std::shared_ptr<const transcribe_core::SpeakerDiarizationEngine>, ModelError> load_speaker() override;

 private:
  ModelService(std::shared_ptr<settings::SettingsManager> settings,
               std::optional<std::filesystem::path> shipped_models_dir, std::shared_ptr<ModelManager> manager,
               EngineFactories factories);

  std::optional<std::filesystem::path> shipped_models_dir_;
  std::shared_ptr<settings::SettingsManager> settings_;
  std::shared_ptr<ModelManager> manager_;
  std::unique_ptr<FairMutex> operation_lock_ = std::make_unique<FairMutex>();
  // Which directories a failed load re-verified and what it found, so that a
  // load failing at the same time reuses the answer instead of hashing again.
  struct Reverified {
    std::uint64_t generation = 0;
    bool verified = false;
  };
  ModelError after_failed_load(const std::filesystem::path& model_root, const std::vector<std::string_view>& directories,
                               std::string detail, std::uint64_t load_started);

  EngineFactories factories_;
  DownloadProgress progress_;
  std::mutex reverify_mutex_;  // held across a re-verification's hashing
  std::atomic<std::uint64_t> reverify_generation_{0};
  std::map<std::filesystem::path, Reverified> reverified_;
  std::shared_ptr<EventEmitter> state_emitter_;
};

}  // namespace pmx::model
