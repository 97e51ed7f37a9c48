#pragma once
// The owner of the one settings record of the running program and of the file
// that stores it. Readers get copies; writers change a copy, save it atomically
// and only then make it the record in memory, so memory never holds anything
// the file does not.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <shared_mutex>

#include "settings/error.hpp"
#include "settings/settings.hpp"

namespace pmx::settings {

// Writes `settings` to `path` through a mode-0600 temporary file in the same
// directory, renamed into place. A failed flush of the directory after the
// rename is only a warning.
std::expected<void, SettingsError> save_settings(const std::filesystem::path& path, const AppSettings& settings);

class SettingsManager {
 public:
  // Creates settings.json in `app_data_dir` with defaults, or loads, upgrades
  // and (when something changed) re-saves it.
  static std::expected<std::shared_ptr<SettingsManager>, SettingsError> with_bundled_models(
      const std::filesystem::path& app_data_dir, bool models_in_resources);

  SettingsManager(std::filesystem::path path, AppSettings settings);

  const std::filesystem::path& path() const { return path_; }

  AppSettings snapshot() const;
  GeneralSettings general_settings() const;
  ModelSettings model_settings() const;
  ai_content::AiSettings ai_settings() const;
  McpSettings mcp_settings() const;
  SoftwareUpdateSettings software_update_settings() const;

  std::expected<AppSettings, SettingsError> update_settings(const std::function<void(AppSettings&)>& change,
                                                            const std::function<void()>& committed = {});
  std::expected<GeneralSettings, SettingsError> update_general(const std::function<void(GeneralSettings&)>& change);
  std::expected<ModelSettings, SettingsError> update_model(const std::function<void(ModelSettings&)>& change);
  std::expected<McpSettings, SettingsError> update_mcp(const std::function<void(McpSettings&)>& change);
  // `committed`, when given, runs after a successful save while the write
  // lock is still held, so that what it publishes follows the order of saves.
  std::expected<AnalyticsSettings, SettingsError> update_analytics_enabled(
      bool enabled, const std::function<void()>& committed = {});
  std::expected<ai_content::AiSettings, SettingsError> update_ai(ai_content::AiSettings ai);

 private:
  template <class Section>
  Section read(Section AppSettings::*section) const {
    std::shared_lock lock(mutex_);
    return settings_.*section;
  }

  const std::filesystem::path path_;
  mutable std::shared_mutex mutex_;
  AppSettings settings_;
};

// The managed state that commands receive; every holder shares one manager.
struct SettingsModuleState {
  std::shared_ptr<SettingsManager> manager;

  static std::expected<SettingsModuleState, SettingsError> create(const std::filesystem::path& app_data_dir,
                                                                  bool models_in_resources);
};

}  // namespace pmx::settings
