#pragma once
// The commands of the update-check switch: "get_software_update_settings" and
// "set_update_check_on_startup_enabled". They need `SettingsModuleState`.
namespace pmx::app {
class CommandTable;
}

namespace pmx::software_update_settings {

void register_software_update_settings_commands(app::CommandTable& table);

}  // namespace pmx::software_update_settings
