/*
 * Builds the command table by passing one new object by reference through each area's register
 * function in turn; an area added to the program gets its own include and call here.
 */
#include "shell/command_table.hpp"

#include "analytics/commands.hpp"
#include "app/app_commands.hpp"
#include "app/diagnostics.hpp"
#include "app/dispatcher.hpp"
#include "app/tray.hpp"
#include "general_settings/commands.hpp"
#include "history/commands.hpp"
#include "software_update_settings/commands.hpp"
#include "task/commands.hpp"

namespace pmx::shell {

std::shared_ptr<app::CommandTable> build_command_table() {
  // Made anew on each call, so two calls give two separate tables; the caller receives it only
  // after the last registration has returned.
  auto table = std::make_shared<app::CommandTable>();
  app::register_app_commands(*table);
  app::register_diagnostics_commands(*table);
  app::tray::register_tray_commands(*table);
  general_settings::register_general_settings_commands(*table);
  software_update_settings::register_software_update_settings_commands(*table);
  analytics::register_analytics_commands(*table);
  task::register_task_commands(*table);
  history::register_history_commands(*table);
  return table;
}

}  // namespace pmx::shell
