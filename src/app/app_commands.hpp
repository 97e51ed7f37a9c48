#pragma once
namespace pmx::app {
class CommandTable;
// The two commands owned by the shell itself: get_transcribe_runtime_state and
// open_permission_settings.
void register_app_commands(CommandTable& table);
}  // namespace pmx::app
