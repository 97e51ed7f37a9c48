#pragma once
// The analytics commands: "track_event", "get_analytics_enabled" and
// "set_analytics_enabled".
#include <expected>

#include "settings/error.hpp"

namespace pmx::command {
class CommandTable;
}
namespace pmx::settings {
class SettingsManager;
}

namespace pmx::analytics {

// Saves the switch and, once saved, starts a new generation of the running
// pipeline while the settings write lock is still held. Answers the value given.
std::expected<bool, settings::SettingsError> set_analytics_enabled(settings::SettingsManager& manager, bool enabled);

void register_analytics_commands(command::CommandTable& table);

}  // namespace pmx::analytics
