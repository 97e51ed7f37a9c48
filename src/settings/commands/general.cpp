#include "settings/commands/general.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json.hpp>

#include "command/dispatcher.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "settings/autostart.hpp"
#include "settings/autostart_error.hpp"
#include "settings/settings_manager.hpp"

namespace pmx::general_settings {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;
using settings::GeneralSettings;
using settings::SettingsModuleState;

constexpr std::string_view kTarget = "pelmarotix_lib::general_settings::general_settings_command";

std::shared_ptr<settings::SettingsManager> manager_of(const Invocation& in) {
  return in.service<SettingsModuleState>("state")->manager;
}

// The facility stands in for the application handle through which the desktop is reached.
std::shared_ptr<Autostart> autostart_of(const Invocation& in) { return in.service<Autostart>("app"); }

// A section that cannot be written as JSON (a path that is not UTF-8) rejects
// the call with the writer's message, as any unwritable result does.
Json section_json(const GeneralSettings& general) {
  auto json = settings::to_json(general);
  if (!json) throw command::CallFailure{json.error()};
  return std::move(*json);
}

// Paths are answered lossily: bytes that are not UTF-8 become U+FFFD.
Json path_text(const std::filesystem::path& path) {
  return Json(lossy_utf8(path.native()));
}

CommandOutcome get_general_settings(Invocation& in) {
  const auto autostart = autostart_of(in);
  const auto manager = manager_of(in);
  log::info(kTarget, "[general_settings][command] get_general_settings");
  const auto desktop = autostart->is_enabled();
  if (!desktop) {
    log::warn(kTarget, "[general_settings][command] autostart_read_failed error={}", desktop.error());
    return std::unexpected(AppError(GeneralSettingsError::autostart_read_failed(desktop.error())));
  }
  const auto stored = manager->general_settings();
  if (stored.auto_start_enabled == *desktop) return section_json(stored);
  // The desktop is the truth; bring the stored copy back in line with it.
  auto repaired = manager->update_general([on = *desktop](GeneralSettings& g) { g.auto_start_enabled = on; });
  if (!repaired) return std::unexpected(AppError(std::move(repaired.error())));
  return section_json(*repaired);
}

CommandOutcome set_auto_start_enabled(Invocation& in) {
  const bool enabled = in.arg<bool>("enabled");
  const auto autostart = autostart_of(in);
  const auto manager = manager_of(in);
  log::info(kTarget, "[general_settings][command] set_auto_start_enabled enabled={}", enabled);
  if (enabled) {
    if (auto on = autostart->enable(); !on) {
      log::warn(kTarget, "[general_settings][command] autostart_enable_failed error={}", on.error());
      return std::unexpected(AppError(GeneralSettingsError::autostart_enable_failed(on.error())));
    }
  } else if (auto off = autostart->disable(); !off) {
    log::warn(kTarget, "[general_settings][command] autostart_disable_failed error={}", off.error());
    return std::unexpected(AppError(GeneralSettingsError::autostart_disable_failed(off.error())));
  }
  // Store what the desktop now says, not what was asked for.
  const auto desktop = autostart->is_enabled();
  if (!desktop) {
    log::warn(kTarget, "[general_settings][command] autostart_read_failed error={}", desktop.error());
    return std::unexpected(AppError(GeneralSettingsError::autostart_read_failed(desktop.error())));
  }
  auto updated = manager->update_general([on = *desktop](GeneralSettings& g) { g.auto_start_enabled = on; });
  if (!updated) return std::unexpected(AppError(std::move(updated.error())));
  return section_json(*updated);
}

// How a field's commands log. Request: both commands log the call as it
// comes, the setter with the asked value, before saving. Change: the setter
// logs the stored value once saved. PrivateChange: as Change, but the value
// can name the user and goes to the debug level only.
enum class Logged { Request, Change, PrivateChange };

// One field of the general section with its getter and setter commands.
template <class T>
struct FieldCommands {
  std::string_view getter;
  std::string_view setter;
  std::string_view argument;
  T GeneralSettings::*field;
  Json (*wire)(const T&);
  Logged logged;
  std::string_view line;  // Change lines; Request lines are the command's name
  std::string_view key;   // the name of the logged value
  std::string (*logged_value)(const T&);
};

constexpr auto kFields = std::make_tuple(
    FieldCommands<std::string>{"get_ui_locale", "set_ui_locale", "uiLocale", &GeneralSettings::ui_locale,
                               [](const std::string& v) { return Json(v); }, Logged::Request, {}, "ui_locale",
                               [](const std::string& v) { return v; }},
    FieldCommands<settings::UiTheme>{"get_ui_theme", "set_ui_theme", "uiTheme", &GeneralSettings::ui_theme,
                                     [](const settings::UiTheme& v) { return Json(json::enum_name(v)); },
                                     Logged::Request, {}, "ui_theme",
                                     [](const settings::UiTheme& v) { return std::string(settings::debug_name(v)); }},
    // The device name stays out of the log.
    FieldCommands<recording::RecordingSource>{
        "get_recording_source", "set_recording_source", "source", &GeneralSettings::recording_source,
        [](const recording::RecordingSource& v) { return recording::to_json(v); }, Logged::Change,
        "[settings][command] recording_source_updated", "system_audio",
        [](const recording::RecordingSource& v) {
          return fmt::format("{}", v.kind != recording::RecordingSource::Kind::Microphone);
        }},
    FieldCommands<std::filesystem::path>{"get_recording_dir", "set_recording_dir", "dir",
                                         &GeneralSettings::recording_dir,
                                         [](const std::filesystem::path& v) { return path_text(v); },
                                         Logged::PrivateChange, "[settings][command] recording_dir_updated", "dir",
                                         [](const std::filesystem::path& v) { return v.string(); }},
    FieldCommands<TranscribeLanguage>{"get_transcription_language", "set_transcription_language", "language",
                                      &GeneralSettings::transcription_language,
                                      [](const TranscribeLanguage& v) { return Json(code(v)); }, Logged::Change,
                                      "[settings][command] transcription_language_updated", "language",
                                      [](const TranscribeLanguage& v) { return std::string(debug_name(v)); }},
    FieldCommands<bool>{"get_speaker_diarization_enabled", "set_speaker_diarization_enabled", "enabled",
                        &GeneralSettings::speaker_diarization_enabled, [](const bool& v) { return Json(v); },
                        Logged::Change, "[settings][command] speaker_diarization_updated", "enabled",
                        [](const bool& v) { return fmt::format("{}", v); }});

template <class T>
void add_field(command::CommandTable& table, const FieldCommands<T>& f) {
  table.add(std::string(f.getter), RunMode::Async, [f](Invocation& in) -> CommandOutcome {
    const auto manager = manager_of(in);
    if (f.logged == Logged::Request) log::info(kTarget, "[general_settings][command] {}", f.getter);
    return f.wire(manager->general_settings().*f.field);
  });
  table.add(std::string(f.setter), RunMode::Async, [f](Invocation& in) -> CommandOutcome {
    const auto value = in.arg<T>(f.argument);
    const auto manager = manager_of(in);
    if (f.logged == Logged::Request)
      log::info(kTarget, "[general_settings][command] {} {}={}", f.setter, f.key, f.logged_value(value));
    auto updated = manager->update_general([&](GeneralSettings& g) { g.*f.field = value; });
    if (!updated) return std::unexpected(AppError(std::move(updated.error())));
    const T& stored = (*updated).*f.field;
    if (f.logged == Logged::Change) log::info(kTarget, "{} {}={}", f.line, f.key, f.logged_value(stored));
    if (f.logged == Logged::PrivateChange) {
      log::info(kTarget, "{}", f.line);
      log::debug(kTarget, "{} {}={}", f.line, f.key, f.logged_value(stored));
    }
    return f.wire(stored);
  });
}

}  // namespace

void register_general_settings_commands(command::CommandTable& table) {
  table.add("get_general_settings", RunMode::Async, get_general_settings);
  table.add("set_auto_start_enabled", RunMode::Async, set_auto_start_enabled);
  std::apply([&](const auto&... field) { (add_field(table, field), ...); }, kFields);
}

}  // namespace pmx::general_settings
