/*
 * Registers a getter and a setter for the update-check section. Both handlers take the settings
 * manager from managed state and answer with the section as JSON; the setter logs the requested
 * value, saves through the manager and answers from the record the save returned.
 */
#include "settings/commands/software_update.hpp"

#include <nlohmann/json.hpp>

#include "command/dispatcher.hpp"
#include "common/log.hpp"
#include "settings/settings_manager.hpp"

namespace pmx::software_update_settings {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;

constexpr std::string_view kTarget = "pelmarotix_lib::software_update_settings::software_update_settings_command";

// Handlers keep the returned shared pointer in a local, so the manager stays alive until the
// command ends.
std::shared_ptr<settings::SettingsManager> manager_of(const Invocation& in) {
  return in.service<settings::SettingsModuleState>("state")->manager;
}

}  // namespace

void register_software_update_settings_commands(command::CommandTable& table) {
  table.add("get_software_update_settings", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const auto manager = manager_of(in);
    log::info(kTarget, "[settings][command] get_software_update_settings");
    return settings::to_json(manager->software_update_settings());
  });

  // Saves even when the value is unchanged. The manager switches the check back
  // on at every start, so "off" lasts until the next start.
  table.add("set_update_check_on_startup_enabled", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const bool enabled = in.arg<bool>("enabled");
    const auto manager = manager_of(in);
    log::info(kTarget, "[settings][command] set_update_check_on_startup_enabled enabled={}", enabled);
    auto saved = manager->update_settings(
        [enabled](settings::AppSettings& s) { s.software_update.check_on_startup_enabled = enabled; });
    // A failed save ends the call with the manager's error, so a section is answered only after a
    // successful save.
    if (!saved) return std::unexpected(AppError(std::move(saved.error())));
    return settings::to_json(saved->software_update);
  });
}

}  // namespace pmx::software_update_settings
