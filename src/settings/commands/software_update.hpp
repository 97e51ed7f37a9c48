#pragma once
// The commands of the update-check switch: "get_software_update_settings" and
// "set_update_check_on_startup_enabled". They need `SettingsModuleState`.
namespace pmx::command {
class CommandTable;
}

namespace pmx::software_update_settings {

void register_software_update_settings_commands(command::CommandTable& table);

}  // namespace pmx::software_update_settings
