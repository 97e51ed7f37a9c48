#include "analytics/commands.hpp"

#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "app/dispatcher.hpp"
#include "common/log.hpp"

namespace pmx::analytics {

std::expected<bool, AppError> set_analytics_enabled(SwitchStore& store, bool enabled) {
  // The bump happens inside the settings write lock: two overlapping calls can
  // then never leave the pipeline on while the file says off.
  auto saved = store.save_analytics_enabled(enabled, [enabled] { publish_switch(enabled); });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return enabled;
}

void register_analytics_commands(app::CommandTable& table) {
  using app::CommandOutcome;
  using app::Invocation;
  using app::RunMode;

  table.add("track_event", RunMode::Sync, [](Invocation& in) -> CommandOutcome {
    auto name = in.arg<std::string>("name");
    auto props = in.arg<Json>("props");
    track_event(std::move(name), std::move(props));
    return Json(nullptr);
  });
  table.add("get_analytics_enabled", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    auto store = in.service<SwitchStore>("settings");
    return Json(store->analytics_enabled());
  });
  table.add("set_analytics_enabled", RunMode::Async, [](Invocation& in) -> CommandOutcome {
    const bool enabled = in.arg<bool>("enabled");
    auto store = in.service<SwitchStore>("settings");
    auto result = set_analytics_enabled(*store, enabled);
    if (!result) return std::unexpected(std::move(result.error()));
    return Json(*result);
  });
}

}  // namespace pmx::analytics
