#pragma once
// The six live recording commands.

namespace pmx::command {
class CommandTable;
}

namespace pmx::live_recording {

void register_live_recording_commands(command::CommandTable& table);

}  // namespace pmx::live_recording
