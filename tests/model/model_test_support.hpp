#pragma once
// Shared pieces of the model tests: the test catalogue, model roots filled
// from its files, and a settings manager over a root.
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/event_emitter.hpp"
#include "model/catalog.hpp"
#include "model/model_service.hpp"
#include "settings/settings_manager.hpp"
#include "support/scratch_dir.hpp"

namespace pmx::model::fixture {

HubConfig test_hubs();  // "https://primary.test", "https://mirror.test", "up", "cat", "catm", "wh"
std::shared_ptr<const Catalog> test_catalog();
std::filesystem::path catalog_files_dir();
std::filesystem::path audio_dir();

// Copies the catalogue files of each id into `<root>/<id>/`.
void install(const std::filesystem::path& root, const std::vector<std::string_view>& catalog_ids);
// Everything a recognition model needs (own directory, detector, punctuation
// for Paraformers, speaker).
void install_model(const std::filesystem::path& root, std::string_view asr_model_id);

// A settings manager whose file lies in `dir`, with the given model section.
std::shared_ptr<settings::SettingsManager> settings_in(const std::filesystem::path& dir,
                                                       const std::filesystem::path& model_root,
                                                       std::string default_model = "sensevoice-small");

// Records every event; can be told to throw instead of emitting.
class RecordingEmitter final : public EventEmitter {
 public:
  void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mutex_);
    if (failing) throw std::runtime_error("window closed");
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<nlohmann::ordered_json> payloads(std::string_view name) const {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [event, payload] : events())
      if (event == name) out.push_back(payload);
    return out;
  }
  bool failing = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events_;
};

std::shared_ptr<ModelService> service_over(std::shared_ptr<settings::SettingsManager> settings,
                                           EngineFactories factories = EngineFactories::defaults());

}  // namespace pmx::model::fixture
