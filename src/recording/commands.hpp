#pragma once
// The commands of recording sources and the recordings folder:
// "list_recording_sources" and "open_recording_dir".

namespace pmx::command {
class CommandTable;
}

namespace pmx::recording {

void register_recording_commands(command::CommandTable& table);

}  // namespace pmx::recording
