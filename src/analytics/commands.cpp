/*
 * Puts the interface's own events and the usage switch within reach as commands on a CommandTable.
 * Events go straight to the process-wide pipeline, while the switch is read from and saved to the
 * settings, and the pipeline learns of a change through a callback handed to the save. Before
 * start() the pipeline calls do nothing, yet the switch can still be saved and read.
 */
#include "analytics/commands.hpp"

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "command/dispatcher.hpp"
#include "settings/settings_manager.hpp"

namespace pmx::analytics {

std::expected<bool, settings::SettingsError> set_analytics_enabled(settings::SettingsManager& manager, bool enabled) {
  // The bump happens inside the settings write lock: overlapping calls can
  // then never leave uploads on while the file says off, or the reverse.
  auto saved = manager.update_analytics_enabled(enabled, [enabled] { publish_switch(enabled); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return enabled;
}

void register_analytics_commands(command::CommandTable& table) {
  using command::CommandOutcome;
  using command::Invocation;
  using command::RunMode;

  table.add("track_event", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    auto name = in.arg<std::string>("name");
    auto props = in.arg<Json>("props");
    // The answer is null whether the event was queued, refused by the parser or dropped, so the
    // caller cannot tell these apart.
    track_event(std::move(name), std::move(props));
    return Json(nullptr);
  });
  table.add("get_analytics_enabled", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    auto state = in.service<settings::SettingsModuleState>("settings");
    return Json(state->manager->snapshot().analytics.enabled);
  });
  table.add("set_analytics_enabled", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const bool enabled = in.arg<bool>("enabled");
    auto state = in.service<settings::SettingsModuleState>("settings");
    auto result = set_analytics_enabled(*state->manager, enabled);
    if (!result) return std::unexpected(AppError(std::move(result.error())));
    return Json(*result);
  });
}

}  // namespace pmx::analytics
