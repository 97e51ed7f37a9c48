/*
 * Owns the settings record of the running program and keeps it in step with settings.json. At
 * start the record is created or loaded, brought up to date and saved if that changed it, and only
 * then handed to a manager. Getters copy under a shared lock. Changes go through update_settings,
 * which edits a copy under the exclusive lock, saves it and then replaces the record in memory;
 * the narrower update methods wrap it and return just their own section.
 */
#include "settings/settings_manager.hpp"

#include <sys/stat.h>

#include <mutex>

#include "common/atomic_file.hpp"
#include "common/log.hpp"
#include "settings/sections/model_recommendation.hpp"

namespace pmx::settings {
namespace {

constexpr std::string_view kTarget = "pelmarotix_lib::settings";
// A stored default model with this id is replaced by the one below when the file is loaded.
constexpr std::string_view kRetiredModel = "paraformer-large-zh-cn-contextual";
constexpr std::string_view kRetiredModelReplacement = "sensevoice-small";

std::string system_text(const std::error_code& err) { return err.message(); }

// Picks the message for the step that failed. SyncDirectory falls out of the switch to the final
// return, though save_settings treats that step as a warning and does not ask for its text.
std::string_view write_step_detail(fs::AtomicWriteStep step) {
  switch (step) {
    case fs::AtomicWriteStep::CreateTemp: return "创建临时设置失败: ";
    case fs::AtomicWriteStep::Write: return "写入临时设置失败: ";
    case fs::AtomicWriteStep::Rename: return "替换应用设置失败: ";
    case fs::AtomicWriteStep::SyncDirectory: break;
  }
  return "替换应用设置失败: ";
}

// Fills what the member initializers leave open. The model folder lies beside the settings file:
// /data/settings.json gives /data/models, and a bare file name gives the relative "models".
AppSettings new_record(const std::filesystem::path& settings_path, bool models_in_resources) {
  AppSettings settings;
  const auto dir = settings_path.parent_path();
  settings.model.model_root = dir.empty() ? std::filesystem::path("models") : dir / "models";
  settings.model.default_asr_model_id = model::recommendation::initial_model(models_in_resources);
  settings.ai = ai_content::default_ai_settings();
  settings.analytics = AnalyticsSettings::make_default();
  settings.schema_version = kSchemaVersion;
  return settings;
}

// Reading, the UTF-8 check and parsing each report read_failed with their own text. At start such
// an error ends the setup before anything is saved, so an unreadable settings file is not replaced
// by defaults.
std::expected<AppSettings, SettingsError> load_record(const std::filesystem::path& path) {
  log::info(kTarget, "[settings] load path={}", path.native());
  auto text = fs::read_file(path);
  if (!text) return std::unexpected(SettingsError::read_failed("读取应用设置失败: " + system_text(text.error())));
  if (!valid_utf8(*text))
    return std::unexpected(SettingsError::read_failed("读取应用设置失败: stream did not contain valid UTF-8"));
  auto settings = parse_settings_text(*text);
  if (!settings) return std::unexpected(SettingsError::read_failed("解析应用设置失败: " + settings.error()));
  return std::move(*settings);
}

// Brings a loaded record up to date; true when it must be saved.
bool upgrade(AppSettings& settings) {
  // Only a lower number is raised: 5 becomes 6, while 7 stays 7 and does not by itself cause a
  // save.
  const bool old_schema = settings.schema_version < kSchemaVersion;
  if (old_schema) settings.schema_version = kSchemaVersion;
  const bool retired = settings.model.default_asr_model_id == kRetiredModel;
  if (retired) settings.model.default_asr_model_id = kRetiredModelReplacement;
  // The two checks are independent, so a record already at the current schema is still saved when
  // its model was replaced.
  return old_schema || retired;
}

// The part of an updated record that a writer answers with.
template <class Section>
std::expected<Section, SettingsError> section(std::expected<AppSettings, SettingsError> updated,
                                              Section AppSettings::*member) {
  // The record arrives by value, so the wanted section can be moved out of it. An error passes
  // through unchanged.
  if (!updated) return std::unexpected(std::move(updated.error()));
  return std::move((*updated).*member);
}

}  // namespace

std::expected<void, SettingsError> save_settings(const std::filesystem::path& path, const AppSettings& settings) {
  // A bare file name has an empty parent, and there is no directory to create for it.
  if (const auto dir = path.parent_path(); !dir.empty()) {
    std::error_code err;
    std::filesystem::create_directories(dir, err);
    if (err) return std::unexpected(SettingsError::write_failed("创建设置目录失败: " + system_text(err)));
  }
  // The whole text is made before the file is touched, so a record that cannot be serialized
  // leaves the stored one as it was.
  auto text = to_settings_text(settings);
  if (!text) return std::unexpected(SettingsError::write_failed("序列化应用设置失败: " + text.error()));

  fs::AtomicWriteStep step{};
  if (auto written = fs::write_file_atomic(path, *text, 0600, &step); !written) {
    // The directory sync comes after the rename, so the new text is already in place by then.
    // Reporting an error would make update_settings keep the old record in memory while the file
    // holds the new one.
    if (step != fs::AtomicWriteStep::SyncDirectory)
      return std::unexpected(SettingsError::write_failed(std::string(write_step_detail(step)) +
                                                         system_text(written.error())));
    log::warn(kTarget, "[settings][repository] directory_sync_failed error={}", system_text(written.error()));
  }
  log::info(kTarget, "[settings] saved schema={} model_root={} default_asr={}", settings.schema_version,
            settings.model.model_root.native(), settings.model.default_asr_model_id);
  return {};
}

std::expected<std::shared_ptr<SettingsManager>, SettingsError> SettingsManager::with_bundled_models(
    const std::filesystem::path& app_data_dir, bool models_in_resources) {
  std::error_code err;
  std::filesystem::create_directories(app_data_dir, err);
  if (err) return std::unexpected(SettingsError::write_failed("创建应用数据目录失败: " + system_text(err)));

  const auto path = app_data_dir / "settings.json";
  // Clears leftovers of earlier writes before this start makes a temporary file of its own.
  if (const auto removed = fs::remove_stale_temp_files(path); removed > 0)
    log::info(kTarget, "[settings] stale_temp_files_removed count={}", removed);
  AppSettings settings;
  // Every change made at start is written once, together.
  bool must_save = false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    settings = new_record(path, models_in_resources);
    log::info(kTarget, "[settings] create default model_root={} default_asr={}", settings.model.model_root.native(),
              settings.model.default_asr_model_id);
    must_save = true;
  } else {
    auto loaded = load_record(path);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    settings = std::move(*loaded);
    // Assigned here, before the update check below, which can only turn the flag on and never
    // clears it.
    must_save = upgrade(settings);
    log::info(kTarget,
              "[settings] loaded schema={} auto_start={} ui_locale={} model_root={} default_asr={} mcp_enabled={} "
              "update_check_on_startup={}",
              settings.schema_version, settings.general.auto_start_enabled, settings.general.ui_locale,
              settings.model.model_root.native(), settings.model.default_asr_model_id, settings.mcp.enabled,
              settings.software_update.check_on_startup_enabled);
  }

  // The update check may be switched off only until the next start.
  if (!settings.software_update.check_on_startup_enabled) {
    settings.software_update.check_on_startup_enabled = true;
    must_save = true;
  }
  if (must_save) {
    // A failed save ends the setup, so a manager is not handed out with changes that the file
    // lacks.
    if (auto saved = save_settings(path, settings); !saved) return std::unexpected(std::move(saved.error()));
  }

  log::info(kTarget, "[settings][manager] initialized path={} schema={}", path.native(), settings.schema_version);
  // Built in place, since the mutex inside can be neither copied nor moved.
  return std::make_shared<SettingsManager>(path, std::move(settings));
}

SettingsManager::SettingsManager(std::filesystem::path path, AppSettings settings)
    : path_(std::move(path)), settings_(std::move(settings)) {}

// Copies the whole record under one lock. Use it when several sections must belong together,
// because two separate getter calls may have an update between them.
AppSettings SettingsManager::snapshot() const {
  std::shared_lock lock(mutex_);
  return settings_;
}
GeneralSettings SettingsManager::general_settings() const { return read(&AppSettings::general); }
ModelSettings SettingsManager::model_settings() const { return read(&AppSettings::model); }
ai_content::AiSettings SettingsManager::ai_settings() const { return read(&AppSettings::ai); }
McpSettings SettingsManager::mcp_settings() const { return read(&AppSettings::mcp); }
SoftwareUpdateSettings SettingsManager::software_update_settings() const {
  return read(&AppSettings::software_update);
}

// Both callbacks run while the exclusive lock is held, and the mutex is not recursive, so neither
// may call a getter or an update method of the same manager. Readers wait until the save is
// finished.
std::expected<AppSettings, SettingsError> SettingsManager::update_settings(
    const std::function<void(AppSettings&)>& change, const std::function<void()>& committed) {
  // Held across the save, so changes apply one at a time, each on top of the
  // last, and no reader sees a record that is not on disk.
  std::unique_lock lock(mutex_);
  AppSettings copy = settings_;
  // Works on the copy: if the callback throws or the save fails, the copy is dropped and settings_
  // keeps its former value.
  change(copy);
  if (auto saved = save_settings(path_, copy); !saved) return std::unexpected(std::move(saved.error()));
  settings_ = copy;
  // Runs after the record in memory has been replaced, and is skipped when the save failed or no
  // callback was given.
  if (committed) committed();
  return copy;
}

std::expected<GeneralSettings, SettingsError> SettingsManager::update_general(
    const std::function<void(GeneralSettings&)>& change) {
  // Capturing by reference is enough, because update_settings calls the lambda before it returns.
  return section(update_settings([&](AppSettings& s) { change(s.general); }), &AppSettings::general);
}

std::expected<ModelSettings, SettingsError> SettingsManager::update_model(
    const std::function<void(ModelSettings&)>& change) {
  return section(update_settings([&](AppSettings& s) { change(s.model); }), &AppSettings::model);
}

std::expected<McpSettings, SettingsError> SettingsManager::update_mcp(const std::function<void(McpSettings&)>& change) {
  return section(update_settings([&](AppSettings& s) { change(s.mcp); }), &AppSettings::mcp);
}

std::expected<AnalyticsSettings, SettingsError> SettingsManager::update_analytics_enabled(
    bool enabled, const std::function<void()>& committed) {
  // Touches the flag alone, so the installation id survives switching analytics off and on.
  return section(update_settings([&](AppSettings& s) { s.analytics.enabled = enabled; }, committed),
                 &AppSettings::analytics);
}

std::expected<ai_content::AiSettings, SettingsError> SettingsManager::update_ai(ai_content::AiSettings ai) {
  // The whole section is replaced rather than edited. Moving from the parameter works because
  // update_settings calls the change exactly once.
  return section(update_settings([&](AppSettings& s) { s.ai = std::move(ai); }), &AppSettings::ai);
}

std::expected<SettingsModuleState, SettingsError> SettingsModuleState::create(const std::filesystem::path& app_data_dir,
                                                                              bool models_in_resources) {
  auto manager = SettingsManager::with_bundled_models(app_data_dir, models_in_resources);
  if (!manager) return std::unexpected(std::move(manager.error()));
  return SettingsModuleState{std::move(*manager)};
}

}  // namespace pmx::settings
