#pragma once
// The file task commands of the interface: importing media, listing the live
// tasks, retrying and discarding one. They need `TaskModuleState`; the import
// also the general settings and the runtime's blocking pool.
namespace pmx::command {
class CommandTable;
}

namespace pmx::task {

void register_task_commands(command::CommandTable& table);

}  // namespace pmx::task
