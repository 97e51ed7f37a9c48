#pragma once
namespace pmx::command {
class CommandTable;
}

namespace pmx::app {
// The two commands owned by the application itself: get_transcribe_runtime_state
// and open_permission_settings.
void register_app_commands(command::CommandTable& table);
}  // namespace pmx::app
