#pragma once
// The commands of the general settings section, one getter and one setter per
// field plus the whole section. They need `SettingsModuleState` and, for the
// two commands that touch the desktop's autostart entry, an `Autostart`
// facility in managed state.
namespace pmx::command {
class CommandTable;
}

namespace pmx::general_settings {

void register_general_settings_commands(command::CommandTable& table);

}  // namespace pmx::general_settings
