/*
 * Connects three application commands to the MCP settings and the server manager. Each handler
 * fetches the services it needs from the invocation and answers with JSON or an error. The two
 * getters only read, while set_mcp_enabled changes the server first and the stored setting second,
 * undoing the first step if the second fails.
 */
#include "mcp/commands.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "analytics/analytics.hpp"
#include "common/log.hpp"
#include "mcp/manager.hpp"
#include "settings/settings_manager.hpp"

namespace pmx::mcp {
namespace {

using command::CommandOutcome;
using command::Invocation;
using command::RunMode;

constexpr std::string_view kTarget = "pelmarotix_lib::mcp::mcp_command";

std::shared_ptr<settings::SettingsManager> settings_of(const Invocation& in) {
  return in.service<settings::SettingsModuleState>("state")->manager;
}

CommandOutcome get_mcp_settings(Invocation& in) {
  const auto settings = settings_of(in);
  log::info(kTarget, "[mcp][command] get_mcp_settings");
  return settings::to_json(settings->mcp_settings());
}

CommandOutcome get_mcp_server_info(Invocation& in) {
  const auto manager = in.service<McpServerManager>("mcpManager");
  log::info(kTarget, "[mcp][command] get_mcp_server_info");
  const auto port = manager->port();
  const auto other_user_port = manager->other_user_port();
  Json out = Json::object();
  out["running"] = port.has_value();
  // Null while the server is stopped, matching running above.
  out["url"] = port ? Json(fmt::format("http://127.0.0.1:{}/mcp", *port)) : Json(nullptr);
  // The page warns that agents holding the old address reach another account.
  out["other_user_port"] = other_user_port ? Json(*other_user_port) : Json(nullptr);
  return out;
}

CommandOutcome set_mcp_enabled(Invocation& in) {
  const bool enabled = in.arg<bool>("enabled");
  const auto settings = settings_of(in);
  const auto manager = in.service<McpServerManager>("mcpManager");
  log::info(kTarget, "[mcp][command] set_mcp_enabled enabled={}", enabled);

  // Taken before the change, because the undo below must restore this state and not simply the
  // opposite of enabled.
  const bool was_running = manager->port().has_value();
  if (enabled) {
    // A failed start returns before the save, so the stored setting stays as it was. When the
    // server already runs, start succeeds and keeps its port.
    if (auto started = manager->start(); !started) return std::unexpected(AppError(std::move(started.error())));
  } else {
    manager->stop();
  }
  auto saved = settings->update_mcp([enabled](settings::McpSettings& mcp) { mcp.enabled = enabled; });
  if (!saved) {
    // Back to the state from before the call, whatever was asked.
    if (was_running) (void)manager->start();
    else manager->stop();
    return std::unexpected(AppError(std::move(saved.error())));
  }
  const analytics::events::McpToggle toggled{enabled};
  // A track function in the options takes the place of the global one; either is reached only
  // after a successful save.
  if (manager->options().track) manager->options().track(toggled);
  else analytics::track(toggled);
  return settings::to_json(*saved);
}

}  // namespace

void register_mcp_commands(command::CommandTable& table) {
  table.add("get_mcp_settings", RunMode::Async, get_mcp_settings);
  table.add("set_mcp_enabled", RunMode::Async, set_mcp_enabled);
  table.add("get_mcp_server_info", RunMode::Async, get_mcp_server_info);
}

}  // namespace pmx::mcp
