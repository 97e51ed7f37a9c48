/*
 * Creates the command table and passes it to the registration function of one area after another,
 * which adds that area's commands. The startup code gives the finished table to the Dispatcher
 * together with the service registry. Registration receives only the table, no services; the
 * application's own handlers look theirs up through the Invocation when a command runs.
 */
#include "app/command_table.hpp"

#include "ai_content/commands.hpp"
#include "analytics/commands.hpp"
#include "ai_content/byok_commands.hpp"
#include "app/app_commands.hpp"
#include "app/tray.hpp"
#include "auth/commands.hpp"
#include "command/dispatcher.hpp"
#include "diagnostics/diagnostics.hpp"
#include "history/commands.hpp"
#include "live_recording/commands.hpp"
#include "mcp/commands.hpp"
#include "model/commands.hpp"
#include "recording/commands.hpp"
#include "settings/commands/general.hpp"
#include "settings/commands/software_update.hpp"
#include "task/commands.hpp"
#include "user/commands.hpp"

namespace pmx::app {

std::shared_ptr<command::CommandTable> build_command_table() {
  // Each call makes a fresh table. A new area needs its registration call below, or its commands
  // are missing from the table the Dispatcher gets.
  auto table = std::make_shared<command::CommandTable>();
  register_app_commands(*table);
  diagnostics::register_diagnostics_commands(*table);
  tray::register_tray_commands(*table);
  general_settings::register_general_settings_commands(*table);
  software_update_settings::register_software_update_settings_commands(*table);
  analytics::register_analytics_commands(*table);
  task::register_task_commands(*table);
  history::register_history_commands(*table);
  ai_content::register_ai_content_commands(*table);
  recording::register_recording_commands(*table);
  live_recording::register_live_recording_commands(*table);
  auth::register_auth_commands(*table);
  user::register_user_commands(*table);
  ai_content::register_byok_commands(*table);
  mcp::register_mcp_commands(*table);
  model::register_model_commands(*table);
  return table;
}

}  // namespace pmx::app
