/*
 * Builds what the model tests start from: a catalogue, model directories copied into a scratch
 * root, saved settings and a service over them. The manager from settings_in is handed to
 * service_over. Setup that fails throws, so a test does not run on half-made state.
 */
#include "model/model_test_support.hpp"

#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "model/transcription_models.hpp"

namespace pmx::model::fixture {

// The hosts use the reserved .test domain, so they name no real hub.
HubConfig test_hubs() { return {"https://primary.test", "https://mirror.test", "up", "cat", "catm", "wh"}; }

std::shared_ptr<const Catalog> test_catalog() {
  // Read at the first call and shared afterwards. If reading throws, the static stays unset and
  // the next call tries again.
  static const auto catalog = [] {
    auto read = Catalog::with_test_files(test_hubs(), PMX_TEST_CATALOG);
    if (!read) throw std::runtime_error("test catalogue: " + read.error().debug());
    return std::make_shared<const Catalog>(std::move(*read));
  }();
  return catalog;
}

std::filesystem::path catalog_files_dir() { return PMX_TEST_CATALOG_FILES; }
std::filesystem::path audio_dir() { return PMX_TEST_AUDIO_DIR; }

void install(const std::filesystem::path& root, const std::vector<std::string_view>& catalog_ids) {
  for (const auto id : catalog_ids) {
    std::filesystem::create_directories(root / id);
    // Overwriting lets a second install repair a damaged file and lets models share a part.
    for (const auto& entry : std::filesystem::directory_iterator(catalog_files_dir() / id))
      std::filesystem::copy_file(entry.path(), root / id / entry.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
  }
}

void install_model(const std::filesystem::path& root, std::string_view asr_model_id) {
  auto model = transcription_models::find_asr_model(asr_model_id);
  if (!model) throw std::runtime_error("unknown model");
  // Installs the shared parts the model needs along with its own directory.
  install(root, transcription_models::required_models(*model));
}

std::shared_ptr<settings::SettingsManager> settings_in(const std::filesystem::path& dir,
                                                       const std::filesystem::path& model_root,
                                                       std::string default_model) {
  settings::AppSettings app;
  app.model.model_root = model_root;
  app.model.default_asr_model_id = std::move(default_model);
  auto manager = std::make_shared<settings::SettingsManager>(dir / "settings.json", app);
  // The manager already holds these values; saving them lets a second manager opened on the
  // directory read the same.
  if (!settings::save_settings(manager->path(), app)) throw std::runtime_error("cannot save test settings");
  return manager;
}

std::shared_ptr<ModelService> service_over(std::shared_ptr<settings::SettingsManager> settings,
                                           EngineFactories factories) {
  auto service = ModelService::create(std::move(settings), std::nullopt, test_catalog(), std::move(factories));
  if (!service) throw std::runtime_error(service.error().debug());
  return *service;
}

}  // namespace pmx::model::fixture
