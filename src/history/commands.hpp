#pragma once
// The history commands of the interface: listing, search, reading, renaming,
// speaker names, text corrections, deletion, usage totals and source
// playback. They need `HistoryModuleState`; deletion and playback also the
// application handle, for the application data directory.
namespace pmx::command {
class CommandTable;
}

namespace pmx::history {

void register_history_commands(command::CommandTable& table);

}  // namespace pmx::history
