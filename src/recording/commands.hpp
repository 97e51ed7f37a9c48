#pragma once
// The commands of recording sources and the recordings folder:
// "list_recording_sources" and "open_recording_dir".

namespace pmx::app {
class CommandTable;
}

namespace pmx::recording {

void register_recording_commands(app::CommandTable& table);

}  // namespace pmx::recording
