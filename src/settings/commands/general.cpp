#include "settings/commands/general.hpp"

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

// Runs one change of the general section and answers the part `answer` picks.
template <class Answer>
CommandOutcome update(settings::SettingsManager& manager, const std::function<void(GeneralSettings&)>& change,
                      Answer answer) {
  auto updated = manager.update_general(change);
  if (!updated) return std::unexpected(AppError(std::move(updated.error())));
  return answer(*updated);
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

}  // namespace

void register_general_settings_commands(command::CommandTable& table) {
  table.add("get_general_settings", RunMode::Async, get_general_settings);
  table.add("set_auto_start_enabled", RunMode::Async, set_auto_start_enabled);
  table.add("get_ui_locale", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto manager = manager_of(in);
    log::info(kTarget, "[general_settings][command] get_ui_locale");
    return Json(manager->general_settings().ui_locale);
  });
  table.add("set_ui_locale", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    auto locale = in.arg<std::string>("uiLocale");
    const auto manager = manager_of(in);
    log::info(kTarget, "[general_settings][command] set_ui_locale ui_locale={}", locale);
    return update(*manager, [&](GeneralSettings& g) { g.ui_locale = locale; },
                  [](const GeneralSettings& g) { return Json(g.ui_locale); });
  });
  table.add("get_ui_theme", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto manager = manager_of(in);
    log::info(kTarget, "[general_settings][command] get_ui_theme");
    return Json(json::enum_name(manager->general_settings().ui_theme));
  });
  table.add("set_ui_theme", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto theme = in.arg<settings::UiTheme>("uiTheme");
    const auto manager = manager_of(in);
    log::info(kTarget, "[general_settings][command] set_ui_theme ui_theme={}", settings::debug_name(theme));
    return update(*manager, [&](GeneralSettings& g) { g.ui_theme = theme; },
                  [](const GeneralSettings& g) { return Json(json::enum_name(g.ui_theme)); });
  });
  table.add("get_recording_source", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    return recording::to_json(manager_of(in)->general_settings().recording_source);
  });
  table.add("set_recording_source", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    auto source = in.arg<recording::RecordingSource>("source");
    const auto manager = manager_of(in);
    return update(*manager, [&](GeneralSettings& g) { g.recording_source = source; }, [](const GeneralSettings& g) {
      // The device name stays out of the log.
      const bool system_audio = g.recording_source.kind != recording::RecordingSource::Kind::Microphone;
      log::info(kTarget, "[settings][command] recording_source_updated system_audio={}", system_audio);
      return recording::to_json(g.recording_source);
    });
  });
  table.add("get_recording_dir", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    return path_text(manager_of(in)->general_settings().recording_dir);
  });
  table.add("set_recording_dir", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto dir = in.arg<std::filesystem::path>("dir");
    const auto manager = manager_of(in);
    return update(*manager, [&](GeneralSettings& g) { g.recording_dir = dir; }, [](const GeneralSettings& g) {
      // The folder can name the user; it goes to the debug level only.
      log::info(kTarget, "[settings][command] recording_dir_updated");
      log::debug(kTarget, "[settings][command] recording_dir_updated dir={}", g.recording_dir.string());
      return path_text(g.recording_dir);
    });
  });
  table.add("get_transcription_language", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    return Json(code(manager_of(in)->general_settings().transcription_language));
  });
  table.add("set_transcription_language", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto language = in.arg<TranscribeLanguage>("language");
    const auto manager = manager_of(in);
    return update(*manager, [&](GeneralSettings& g) { g.transcription_language = language; }, [](const GeneralSettings& g) {
      log::info(kTarget, "[settings][command] transcription_language_updated language={}",
                debug_name(g.transcription_language));
      return Json(code(g.transcription_language));
    });
  });
  table.add("get_speaker_diarization_enabled", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    return Json(manager_of(in)->general_settings().speaker_diarization_enabled);
  });
  table.add("set_speaker_diarization_enabled", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const bool enabled = in.arg<bool>("enabled");
    const auto manager = manager_of(in);
    return update(*manager, [&](GeneralSettings& g) { g.speaker_diarization_enabled = enabled; },
                  [](const GeneralSettings& g) {
                    log::info(kTarget, "[settings][command] speaker_diarization_updated enabled={}",
                              g.speaker_diarization_enabled);
                    return Json(g.speaker_diarization_enabled);
                  });
  });
}

}  // namespace pmx::general_settings
