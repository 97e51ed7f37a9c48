#pragma once
// The six live recording commands.

namespace pmx::app {
class CommandTable;
}

namespace pmx::live_recording {

void register_live_recording_commands(app::CommandTable& table);

}  // namespace pmx::live_recording
